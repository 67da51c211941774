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

// A new file in the same folder inherits the same access list as the file it replaces; a file
// whose list was set apart from its folder's (protected from inheritance) passes that list on
// to its replacement (`to` must be open with WRITE_DAC). When it cannot be read or set, the
// replacement keeps the list its folder gives it: a public key file holds nothing secret.
void KeepAccessList(HANDLE from, HANDLE to);

}  // namespace qarvex::platform::windows

#endif  // QARVEX_PLATFORM_WINDOWS_ACCESS_LISTS_H
