; The Windows installer of the Orlank File Migration Agent.
;
;   makensis -DVERSION=1.5.4 -DAGENT_EXE=build/windows/orlank-file-migration-agent.exe \
;            -DOUTFILE=file-migration-agent-installer.exe packaging/windows/installer.nsi
;
; scripts/package-windows.sh runs it with the build's version. A per-user
; install: no administrator rights, the program in the user's local programs
; folder, a Start-menu entry, the sign-in link scheme under the user's classes
; (so the browser hands "orlank-file-migration-agent://..." links to the agent
; as its first argument) and an uninstaller listed under "Apps" with version
; and publisher. /S installs or uninstalls silently.
;
; Installing over an older version replaces the program and its registration
; in place. The user's settings, logs and stored sign-in (the app-data folder
; and the credential store) are never touched, neither by an upgrade nor by
; the uninstaller.

; The agent is a 64-bit program; so is its installer (and Wine64 runs it in CI).
Target amd64-unicode

!ifndef VERSION
  !error "VERSION is required: -DVERSION=<major.minor.patch>"
!endif
!ifndef AGENT_EXE
  !error "AGENT_EXE is required: -DAGENT_EXE=<path of orlank-file-migration-agent.exe>"
!endif
; The folder of AGENT_EXE; the libraries (*.dll) beside the executable go with it.
!ifndef AGENT_DIR
  !error "AGENT_DIR is required: -DAGENT_DIR=<folder of AGENT_EXE>"
!endif
!ifndef OUTFILE
  !define OUTFILE "file-migration-agent-installer.exe"
!endif

!define PRODUCT "Orlank File Migration Agent"
!define PUBLISHER "Orlank"
!define EXE "orlank-file-migration-agent.exe"
!define SCHEME "orlank-file-migration-agent"
!define CLASSES_KEY "Software\Classes\${SCHEME}"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OrlankFileMigrationAgent"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the earlier version went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
ManifestDPIAware true
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright Orlank"

!include "MUI2.nsh"
!include "FileFunc.nsh"

!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  ; A running agent keeps its executable open, and replacing it under a
  ; migration would cut the migration short: the user closes it first. A
  ; silent install gives up (exit status 2) rather than wait.
  retry:
    ClearErrors
    Delete "$INSTDIR\${EXE}"
    IfErrors 0 replace
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "The ${PRODUCT} is running. Close it, then press Retry." /SD IDCANCEL IDRETRY retry
    Abort "The ${PRODUCT} is running; close it and start the installer again."
  replace:
  File "/oname=${EXE}" "${AGENT_EXE}"
  File /nonfatal "${AGENT_DIR}\*.dll"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${CLASSES_KEY}" "" "URL:${PRODUCT}"
  WriteRegStr HKCU "${CLASSES_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${CLASSES_KEY}\DefaultIcon" "" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${CLASSES_KEY}\shell\open\command" "" '"$INSTDIR\${EXE}" "%1"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "Uninstall"
  ; The program and its registration only: the user's settings, logs and
  ; stored sign-in stay, so a later install finds them again.
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\*.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${CLASSES_KEY}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
