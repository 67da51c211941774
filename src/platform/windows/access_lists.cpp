#include "platform/windows/access_lists.h"

// aclapi.h needs the types of windows.h.
#include <aclapi.h>

#include <cstring>

namespace qarvex::platform::windows {
namespace {

constexpr DWORD kOwnerRights = FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE;

// The token the calling thread acts with: its impersonation token when it has one (opened
// with the process's own rights, so that an identification-level token can be read too), else
// the process's token. Another failure to open the thread's token is not hidden behind the
// process's: the file would be made for the wrong user.
bool OpenCallerToken(HANDLE& token) {
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        return true;
    }
    if (GetLastError() != ERROR_NO_TOKEN) {
        return false;
    }
    return OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != FALSE;
}

}  // namespace

bool OwnerOnlySecurity::Build() {
    HANDLE token = nullptr;
    if (!OpenCallerToken(token)) {
        return false;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER)) {
        CloseHandle(token);
        return false;
    }
    user_.assign(size, 0);
    const BOOL gotUser = GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!gotUser) {
        return false;
    }
    TOKEN_USER tokenUser{};
    std::memcpy(&tokenUser, user_.data(), sizeof tokenUser);
    PSID sid = tokenUser.User.Sid;
    if (!IsValidSid(sid)) {
        return false;
    }
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
    acl_.assign(aclSize, 0);
    PACL acl = reinterpret_cast<PACL>(acl_.data());
    if (!InitializeAcl(acl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, kOwnerRights, sid) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return false;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    return true;
}

void KeepAccessList(HANDLE from, HANDLE to) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
        return;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (GetSecurityDescriptorControl(descriptor, &control, &revision) &&
        (control & SE_DACL_PROTECTED) != 0) {
        SetSecurityInfo(to, SE_FILE_OBJECT,
                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, dacl, nullptr);
    }
    LocalFree(descriptor);
}

}  // namespace qarvex::platform::windows
