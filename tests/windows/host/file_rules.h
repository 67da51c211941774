// The probe's commands that run a rule of the file write on its own, for what Wine cannot show on
// a file: the access list a replacement takes over, and the reparse tags taken for a file's own
// storage. Each prints its answer and returns the probe's exit status.
#ifndef QARVEX_TESTS_WINDOWS_HOST_FILE_RULES_H
#define QARVEX_TESTS_WINDOWS_HOST_FILE_RULES_H

namespace file_rules {

// acl-carry OLD FRESH: the list (SDDL) that a replacement made with FRESH takes over from a file
// with OLD, or "folder's" when it keeps FRESH.
int CarryAccessList(const char* oldText, const char* freshText);

// reparse-tags HEX...: "HEX file" or "HEX link" for each tag.
int ReparseTags(int count, char** tags);

}  // namespace file_rules

#endif  // QARVEX_TESTS_WINDOWS_HOST_FILE_RULES_H
