# Builds the frontend into OUT: `npm ci` when node_modules is missing or older
# than the lock file, then `npm run build` with OUT as the output folder.
# Several build trees share frontend/node_modules, so the work is serialised
# with a lock file.
#   cmake -DFRONTEND=<dir> -DOUT=<dir> -DNPM=<npm> -P build_frontend.cmake
file(LOCK "${FRONTEND}/.build.lock" GUARD PROCESS TIMEOUT 900)
set(stamp "${FRONTEND}/node_modules/.install-stamp")
set(need_ci FALSE)
if(NOT EXISTS "${stamp}")
  set(need_ci TRUE)
elseif("${FRONTEND}/package-lock.json" IS_NEWER_THAN "${stamp}")
  set(need_ci TRUE)
endif()
if(need_ci)
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frontend: npm ci failed (${rc})")
  endif()
  file(TOUCH "${stamp}")
endif()
execute_process(COMMAND "${NPM}" run build --silent -- --outDir "${OUT}" --emptyOutDir --logLevel warn
                WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "frontend: npm run build failed (${rc})")
endif()
