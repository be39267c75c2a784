// SPDX-License-Identifier: MIT
// file_access.cpp - a file's owner and DACL as the system reports them (GetSecurityInfo), for
// the Windows tests, in SDDL: `file_access PATH` prints them for PATH; `file_access --new PATH`
// first creates PATH as any program does, with no security descriptor of its own, so that it
// shows what an ordinary new file in that folder gets.
#include <cstdio>
#include <cwchar>

#include <windows.h>
// windows.h first: aclapi.h and sddl.h need its types.
#include <aclapi.h>
#include <sddl.h>

int wmain(int argc, wchar_t** argv) {
  const bool create = argc == 3 && std::wcscmp(argv[1], L"--new") == 0;
  if (argc != 2 && !create) {
    std::fprintf(stderr, "usage: file_access [--new] PATH\n");
    return 2;
  }
  const wchar_t* path = argv[argc - 1];
  if (create) {
    HANDLE made =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "file_access: cannot create the file: error %lu\n", GetLastError());
      return 1;
    }
    CloseHandle(made);
  }
  HANDLE file =
      CreateFileW(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "file_access: cannot open the file: error %lu\n", GetLastError());
    return 1;
  }
  const SECURITY_INFORMATION which = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status =
      GetSecurityInfo(file, SE_FILE_OBJECT, which, nullptr, nullptr, nullptr, nullptr, &descriptor);
  CloseHandle(file);
  char* text = nullptr;
  if (status != ERROR_SUCCESS || !ConvertSecurityDescriptorToStringSecurityDescriptorA(
                                     descriptor, SDDL_REVISION_1, which, &text, nullptr)) {
    std::fprintf(stderr, "file_access: cannot read the security descriptor: error %lu\n",
                 status != ERROR_SUCCESS ? status : GetLastError());
    return 1;
  }
  std::printf("%s\n", text);
  LocalFree(text);
  LocalFree(descriptor);
  return 0;
}
