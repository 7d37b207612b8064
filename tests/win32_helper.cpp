// A Windows helper for the whole-program cases: another process that holds
// a file open, sets file attributes, and starts Quorvel.exe with an exact
// command line (a launcher from Linux can't pass one unaltered).
//
//   quorvel_test_helper [hold read|write|share FILE]... [attrib +r|+h|+s... FILE]...
//                       run PROGRAM COMMAND-LINE
//
// "hold read" opens FILE for reading, sharing it for reading only; "hold
// write" opens it for writing, sharing reading and writing; "hold share"
// opens it for reading, sharing reading and writing (a reader that lets
// anyone in, so only an open that shares nothing is refused). The files stay
// open while PROGRAM runs with COMMAND-LINE as its whole command line and
// the helper's standard handles. The helper exits with PROGRAM's status, or
// 120 to 123 when it can't do what it was asked, or 124 when the attributes
// it set did not stick.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int fail(int status, const wchar_t* what, const wchar_t* name) {
    std::fwprintf(stderr, L"quorvel_test_helper: %ls %ls: error %lu\n", what, name,
                  ::GetLastError());
    return status;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv) return 120;

    std::vector<HANDLE> held;
    for (int i = 1; i < argc; ++i) {
        const std::wstring verb = argv[i];
        if (verb == L"hold" && i + 2 < argc) {
            const std::wstring how = argv[i + 1];
            const HANDLE h = ::CreateFileW(
                argv[i + 2], how == L"write" ? GENERIC_WRITE : GENERIC_READ,
                how == L"read" ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) return fail(121, L"hold", argv[i + 2]);
            held.push_back(h);
            i += 2;
        } else if (verb == L"attrib" && i + 2 < argc) {
            DWORD attributes = 0;
            for (const wchar_t* f = argv[i + 1]; *f; ++f) {
                if (*f == L'r') attributes |= FILE_ATTRIBUTE_READONLY;
                if (*f == L'h') attributes |= FILE_ATTRIBUTE_HIDDEN;
                if (*f == L's') attributes |= FILE_ATTRIBUTE_SYSTEM;
            }
            if (!::SetFileAttributesW(argv[i + 2], attributes ? attributes : FILE_ATTRIBUTE_NORMAL))
                return fail(122, L"attrib", argv[i + 2]);
            // A file system that keeps no attributes drops them silently.
            if ((::GetFileAttributesW(argv[i + 2]) & attributes) != attributes) return 124;
            i += 2;
        } else if (verb == L"run" && i + 2 < argc) {
            std::wstring command_line = argv[i + 2];
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
            startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
            startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
            PROCESS_INFORMATION process{};
            if (!::CreateProcessW(argv[i + 1], command_line.data(), nullptr, nullptr, TRUE, 0,
                                  nullptr, nullptr, &startup, &process))
                return fail(123, L"run", argv[i + 1]);
            ::WaitForSingleObject(process.hProcess, INFINITE);
            DWORD status = 123;
            ::GetExitCodeProcess(process.hProcess, &status);
            ::CloseHandle(process.hThread);
            ::CloseHandle(process.hProcess);
            for (const HANDLE h : held) ::CloseHandle(h);
            return static_cast<int>(status);
        } else {
            std::fwprintf(stderr, L"quorvel_test_helper: unexpected %ls\n", argv[i]);
            return 120;
        }
    }
    for (const HANDLE h : held) ::CloseHandle(h);
    return 0;
}
