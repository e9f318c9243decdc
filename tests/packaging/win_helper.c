// Test helper run under Wine by windows_installer_test.sh (not part of the
// product):
//
//   win_helper open-command TEMPLATE LINK
//       does what Windows does when a link of a registered scheme is opened:
//       replaces %1 in the registered open command with the link, prints the
//       arguments the started program receives (CommandLineToArgvW), one per
//       line, then starts the command line and waits for it (its exit status
//       is this helper's).
//   win_helper cred-write TARGET SECRET     a generic credential of this user
//   win_helper cred-read TARGET             prints the secret; exit 1 without it
#include <windows.h>
#include <shellapi.h>
#include <wincred.h>
#include <stdio.h>
#include <wchar.h>

static void printUtf8(const wchar_t* s) {
  char buf[4096];
  int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, buf, sizeof buf, NULL, NULL);
  if (n > 0) printf("%s\n", buf);
}

static int openCommand(const wchar_t* tmpl, const wchar_t* link) {
  static wchar_t cmd[8192];
  size_t n = 0;
  for (const wchar_t* p = tmpl; *p && n < 8000; ++p) {
    if (p[0] == L'%' && p[1] == L'1') {
      n += (size_t)swprintf(cmd + n, 8192 - n, L"%ls", link);
      ++p;
    } else {
      cmd[n++] = *p;
    }
  }
  cmd[n] = 0;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(cmd, &argc);
  for (int i = 0; argv && i < argc; ++i) printUtf8(argv[i]);
  fflush(stdout);
  STARTUPINFOW si;
  ZeroMemory(&si, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (!CreateProcessW(NULL, cmd, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
    fprintf(stderr, "CreateProcess failed: %lu\n", GetLastError());
    return 2;
  }
  if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
    fprintf(stderr, "the program did not end within 60 s\n");
    TerminateProcess(pi.hProcess, 3);
    return 3;
  }
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  return (int)code;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && wcscmp(argv[1], L"open-command") == 0) return openCommand(argv[2], argv[3]);
  if (argc == 4 && wcscmp(argv[1], L"cred-write") == 0) {
    CREDENTIALW c = {0};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = argv[2];
    c.CredentialBlobSize = (DWORD)(wcslen(argv[3]) * sizeof(wchar_t));
    c.CredentialBlob = (LPBYTE)argv[3];
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&c, 0)) {
      fprintf(stderr, "CredWrite failed: %lu\n", GetLastError());
      return 1;
    }
    return 0;
  }
  if (argc == 3 && wcscmp(argv[1], L"cred-read") == 0) {
    PCREDENTIALW c = NULL;
    if (!CredReadW(argv[2], CRED_TYPE_GENERIC, 0, &c)) return 1;
    static wchar_t secret[2048];
    size_t n = c->CredentialBlobSize / sizeof(wchar_t);
    if (n >= 2048) n = 2047;
    memcpy(secret, c->CredentialBlob, n * sizeof(wchar_t));
    secret[n] = 0;
    printUtf8(secret);
    CredFree(c);
    return 0;
  }
  fprintf(stderr, "usage: win_helper open-command TEMPLATE LINK | cred-write TARGET SECRET | cred-read TARGET\n");
  return 2;
}
