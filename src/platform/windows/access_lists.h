// The access lists of the files that the file writes create.
#ifndef QARVEX_PLATFORM_WINDOWS_ACCESS_LISTS_H
#define QARVEX_PLATFORM_WINDOWS_ACCESS_LISTS_H

#include <cstdint>
#include <vector>

#include "platform/windows/windows_headers.h"

namespace qarvex::platform::windows {

// A security descriptor whose protected DACL grants one user alone reading, writing and
// replacing (DELETE, which renaming the file into place and removing it need); no execution.
// The user is the one the calling thread acts for: the impersonated client when the thread
// impersonates (a service, classic ASP, COM+), else the process's user. A list built for the
// process's user would lock the impersonated user out of the file it has just created.
class OwnerOnlySecurity {
  public:
    bool Build();
    SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

  private:
    std::vector<std::uint8_t> user_;
    std::vector<std::uint8_t> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// The access list that a replacement takes over from the file it replaces. A list set apart
// from its folder's (protected from inheritance) passes on whole, still protected. Otherwise the
// replacement keeps what it inherited from its folder, as the old file did, and gets the old
// file's explicit entries before those, in their order: an entry added by hand (an
// "IIS_IUSRS: Read" added in Explorer, icacls /grant) stays with the file.
class CarriedAccessList {
  public:
    // `old` is the old file's list and `control` its descriptor's control bits; `fresh` the
    // list the replacement was created with. False when there is nothing to carry over (a list
    // without explicit entries, or none at all) or it cannot be built.
    bool Build(const ACL* old, SECURITY_DESCRIPTOR_CONTROL control, const ACL* fresh);
    bool Protected() const { return protected_; }
    PACL List() { return reinterpret_cast<PACL>(acl_.data()); }
    // A descriptor with the list alone, and its protection and inheritance bits.
    PSECURITY_DESCRIPTOR Descriptor();

  private:
    std::vector<std::uint8_t> acl_;
    bool protected_ = false;
    bool inherits_ = false;
    SECURITY_DESCRIPTOR descriptor_{};
};

// Gives `to` (open with READ_CONTROL and WRITE_DAC) the list it takes over from `from` (open with
// READ_CONTROL), as above. When it cannot be read or set, the replacement keeps the list its
// folder gives it: a public key file holds nothing secret.
void KeepAccessList(HANDLE from, HANDLE to);

}  // namespace qarvex::platform::windows

#endif  // QARVEX_PLATFORM_WINDOWS_ACCESS_LISTS_H
