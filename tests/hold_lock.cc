// A squatter on uartmode's register lock on Windows, for the lock check
// (check_concurrent.py): it takes the lock's name first, the way any user
// without rights could, and keeps it until its standard input ends.
//
//   hold_lock.exe hold | deny | event
//
// hold   creates the mutex and owns it, so that a run waits for it in vain;
// deny   creates the mutex with an empty DACL, which lets nobody open it;
// event  creates an event under the name, so that no mutex can have it.
//
// It prints "ready" once the name is taken, and its reason on failure.
#include <stdio.h>
#include <string.h>
#include <windows.h>

static const char kLockName[] = "Global\\uartmode-registers";

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: hold_lock hold|deny|event\n");
    return 2;
  }
  // An empty DACL, unlike a missing one, grants nothing to anybody.
  ACL empty = {ACL_REVISION, 0, sizeof empty, 0, 0};
  SECURITY_DESCRIPTOR descriptor = {SECURITY_DESCRIPTOR_REVISION,
                                    0,
                                    SE_DACL_PRESENT,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    &empty};
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, &descriptor, FALSE};
  HANDLE object = nullptr;
  if (strcmp(argv[1], "hold") == 0) {
    object = CreateMutexA(nullptr, TRUE, kLockName);
  } else if (strcmp(argv[1], "deny") == 0) {
    object = CreateMutexA(&attributes, TRUE, kLockName);
  } else if (strcmp(argv[1], "event") == 0) {
    object = CreateEventA(nullptr, TRUE, FALSE, kLockName);
  } else {
    fprintf(stderr, "hold_lock: unknown way '%s'\n", argv[1]);
    return 2;
  }
  // A name that exists already would be no squat of ours.
  if (object == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
    fprintf(stderr, "hold_lock: cannot take %s (error %lu)\n", kLockName,
            static_cast<unsigned long>(GetLastError()));
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  char ch;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &ch, 1, &got, nullptr) &&
         got == 1) {
  }
  CloseHandle(object);
  return 0;
}
