/*
 * Runs two rules of the Windows file write apart from any file. CarryAccessList parses two SDDL
 * texts, passes the old list with its control flags and the fresh list to CarriedAccessList, and
 * prints the result as SDDL. ReparseTags classifies each hex tag with IsFilesOwnStorage.
 */
#include "file_rules.h"

// Without wincrypt.h, whose macros would replace the platform layer's constants of the same names.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// sddl.h needs the types of windows.h.
#include <sddl.h>

#include <cstdio>
#include <cstdlib>

#include "platform/windows/access_lists.h"
#include "platform/windows/reparse_tags.h"

namespace file_rules {

int CarryAccessList(const char* oldText, const char* freshText) {
    PSECURITY_DESCRIPTOR old = nullptr;
    PSECURITY_DESCRIPTOR fresh = nullptr;
    PACL oldList = nullptr;
    PACL freshList = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // present and defaulted are shared by both DACL reads; only the old descriptor's control flags
    // are taken.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(oldText, SDDL_REVISION_1, &old,
                                                              nullptr) ||
        !ConvertStringSecurityDescriptorToSecurityDescriptorA(freshText, SDDL_REVISION_1, &fresh,
                                                              nullptr) ||
        !GetSecurityDescriptorDacl(old, &present, &oldList, &defaulted) ||
        !GetSecurityDescriptorDacl(fresh, &present, &freshList, &defaulted) ||
        !GetSecurityDescriptorControl(old, &control, &revision)) {
        std::fprintf(stderr, "qarvex_file_probe: unreadable SDDL\n");
        return 2;
    }
    qarvex::platform::windows::CarriedAccessList carried;
    char* text = nullptr;
    int status = 0;
    // Build answering false prints "folder's" with status 0; a built list without a descriptor, or
    // one that cannot be turned back into SDDL, gives status 1 and prints nothing.
    if (!carried.Build(oldList, control, freshList)) {
        std::printf("folder's\n");
    } else if (carried.Descriptor() == nullptr ||
               !ConvertSecurityDescriptorToStringSecurityDescriptorA(
                   carried.Descriptor(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                   nullptr)) {
        status = 1;
    } else {
        std::printf("%s\n", text);
    }
    LocalFree(text);
    LocalFree(fresh);
    LocalFree(old);
    return status;
}

int ReparseTags(int count, char** tags) {
    for (int i = 0; i < count; ++i) {
        // Parsed as hexadecimal; the output echoes the argument as given.
        const auto tag = static_cast<DWORD>(std::strtoul(tags[i], nullptr, 16));
        std::printf("%s %s\n", tags[i],
                    qarvex::platform::windows::IsFilesOwnStorage(tag) ? "file" : "link");
    }
    return 0;
}

}  // namespace file_rules
