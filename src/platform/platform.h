// The platform's cryptographic, handle and file services. Every function mirrors one call of
// the Windows CryptoAPI family with the same meaning, arguments and constants; each platform
// supplies one implementation of this header (OpenSSL libcrypto on Linux, advapi32 on Windows).
// Nothing above this layer includes OpenSSL or operating-system headers.
//
// All functions return true on success and never throw. Handles are opaque values; 0 is never
// a valid handle. A handle that is not live (never issued, destroyed, released) makes every
// call that takes it fail without touching freed memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qarvex::platform {

using ProviderHandle = std::uintptr_t;
using KeyRef = std::uintptr_t;
using HashRef = std::uintptr_t;

inline constexpr std::uint32_t PROV_RSA_AES = 24;
inline constexpr std::uint32_t CRYPT_NEWKEYSET = 8;
inline constexpr std::uint32_t CRYPT_EXPORTABLE = 1;
inline constexpr std::uint32_t CRYPT_ARCHIVABLE = 0x4000;
inline constexpr std::uint32_t AT_KEYEXCHANGE = 1;
inline constexpr std::uint32_t PUBLICKEYBLOB = 6;
inline constexpr std::uint32_t PRIVATEKEYBLOB = 7;
inline constexpr std::uint32_t KP_BLOCKLEN = 8;
inline constexpr std::uint32_t CALG_SHA_256 = 0x800C;

// CryptAcquireContextA. The container and provider names are zero-terminated texts. An empty
// provider name names the system's own provider of the type (on Windows MS_ENH_RSA_AES_PROV for
// PROV_RSA_AES), never the user's default for it, which another provider can take over.
bool AcquireContext(ProviderHandle& provider, const char* container, const char* providerName,
                    std::uint32_t providerType, std::uint32_t flags) noexcept;
// CryptReleaseContext: the context and every key still created in it become dead.
bool ReleaseContext(ProviderHandle provider, std::uint32_t flags) noexcept;
#if defined(_WIN32)
// At FreeLibrary only: releases the provider context that the process's contexts share.
void ReleaseProcessContext() noexcept;
#endif

// CryptImportKey with no import key. A private blob also becomes the context's key-exchange pair.
bool ImportKey(ProviderHandle provider, std::span<const std::uint8_t> blob, std::uint32_t flags,
               KeyRef& key) noexcept;
// CryptGenKey: the bit size sits in the upper 16 bits of flags; 0 there means the default size.
bool GenKey(ProviderHandle provider, std::uint32_t algorithm, std::uint32_t flags,
            KeyRef& key) noexcept;
// CryptExportKey with no export key. An empty buffer asks for the size only: length receives
// the blob size. Otherwise the blob is written to the buffer's start and length receives its size.
bool ExportKey(KeyRef key, std::uint32_t blobType, std::uint32_t flags,
               std::span<std::uint8_t> buffer, std::uint32_t& length) noexcept;
// CryptGetKeyParam: writes at most data.size() bytes and sets length to what was written.
bool GetKeyParam(KeyRef key, std::uint32_t param, std::span<std::uint8_t> data,
                 std::uint32_t& length, std::uint32_t flags) noexcept;

// CryptEncrypt (no hash, final): the first dataLength bytes of buffer are the message; the
// ciphertext replaces them, least significant byte first, and dataLength becomes its length.
bool Encrypt(KeyRef key, bool final, std::uint32_t flags, std::span<std::uint8_t> buffer,
             std::uint32_t& dataLength) noexcept;
// CryptDecrypt (no hash, final): in place; dataLength becomes the plaintext length.
bool Decrypt(KeyRef key, bool final, std::uint32_t flags, std::span<std::uint8_t> buffer,
             std::uint32_t& dataLength) noexcept;

// CryptCreateHash with no key.
bool CreateHash(ProviderHandle provider, std::uint32_t algorithm, std::uint32_t flags,
                HashRef& hash) noexcept;
bool HashData(HashRef hash, std::span<const std::uint8_t> data, std::uint32_t flags) noexcept;
// CryptSignHashA with no description. An empty buffer asks for the signature length only.
bool SignHash(HashRef hash, std::uint32_t keySpec, std::uint32_t flags,
              std::span<std::uint8_t> signature, std::uint32_t& length) noexcept;
// CryptVerifySignatureA with no description; the signature is least significant byte first.
bool VerifySignature(HashRef hash, std::span<const std::uint8_t> signature, KeyRef key,
                     std::uint32_t flags) noexcept;
bool DestroyHash(HashRef hash) noexcept;
bool DestroyKey(KeyRef key) noexcept;

// Liveness tests for this layer's own handles (in place of a heap block-size query).
bool IsLiveProvider(ProviderHandle provider) noexcept;
bool IsLiveKey(KeyRef key) noexcept;

enum class FileAccess { Shared, OwnerOnly };

// One whole file to write. The rules for the path:
// - a symbolic link is followed to its final target, which is what gets replaced (the link
//   stays a link); a dangling link names the file to create;
// - an existing entry that is not a regular file (a folder, a device, a FIFO, a socket) is
//   refused, and so are Windows device names (NUL, CON, COM1, ...);
// - missing folders are not created.
// A Shared file that replaces an existing one keeps that file's permissions (and its owner and
// group where the process may set them); a new Shared file gets the default permissions.
// An OwnerOnly file is readable and writable by its owner alone, whatever was there before.
struct FileToWrite {
    const char* path;
    std::span<const std::uint8_t> content;
    FileAccess access;
};

// Creates the file, or replaces its whole content, with exactly the given bytes. The
// replacement is atomic: a failure never leaves a torn file or loses the old one, and leaves no
// temporary file behind.
bool WriteWholeFile(const char* path, std::span<const std::uint8_t> content,
                    FileAccess access) noexcept;

// Writes both files or neither. Both contents go to temporary files beside their targets
// before either target is touched; then the first is put in place, the old file kept aside,
// then the second; if the second cannot be put in place, the first target gets its old file
// back (or is removed when there was none). Refused when both paths name one file (one entry,
// or two hard links of one file). Writers of the same targets, threads and processes alike,
// put their pairs in place one after the other.
bool WriteFilePair(const FileToWrite& first, const FileToWrite& second) noexcept;

// Why a path cannot take a file that WriteWholeFile or WriteFilePair writes, as their own
// resolution of it finds (the rules above).
enum class PathFault : std::uint8_t {
    None,               // the path can take the file
    Empty,              // an empty path
    EndsInSeparator,    // "keys/": a folder
    NamesFolder,        // the last part is "." or ".."
    Folder,             // the entry is a folder
    LinkToFolder,       // a link (Windows) that leads to a folder
    Device,             // a character or block device
    Fifo,               // a FIFO (Linux)
    Pipe,               // a named pipe (Windows)
    Socket,             // a socket
    NotRegular,         // some other entry that is not a regular file
    DeviceName,         // a name Windows maps to a device (NUL, COM1, ...); detail names it
    LinkLoop,           // the links lead in a loop
    TooManyLinks,       // more links in a row than the system follows; detail holds the count
    LinkToEmpty,        // a link to an empty name
    LinkNotFollowed,    // a link in a shared sticky folder that the system would not follow
    LinkLeadsNowhere,   // a link (Windows) whose target does not exist
    LinkTargetUnknown,  // a link (Windows) whose final path cannot be found
    FolderMissing,      // the folder the file goes in does not exist
    FolderNotFolder,    // a part of the folder is not a folder
    NotWritable,        // the folder does not let this process make the file; detail: the folder
    System,             // the system refused to look it up: systemError
};

struct PathReport {
    PathFault fault = PathFault::None;
    // Where the links lead (the entry to replace or create, or as far as they were followed
    // before the fault); empty when that is the path itself.
    std::string resolved;
    std::string detail;
    std::uint32_t systemError = 0;
};

struct FilePairReport {
    PathReport first;
    PathReport second;
    bool sameFile = false;  // both paths name one file (one entry, or two hard links of one)
};

// What WriteFilePair would find for these two paths now, without writing anything: the fault
// of each, and whether they name one file (only looked at when neither has a fault). The
// library decides anew when it writes.
FilePairReport DescribeFilePair(const char* first, const char* second);

// Where the calling thread's last WriteWholeFile or WriteFilePair failed: the library returns
// only success or failure, and a person needs the cause (a full disk, a lock that another
// program holds). Each call clears the record first, so a success leaves step None; other
// threads never touch it.
enum class WriteStep : std::uint8_t {
    None,      // the last call succeeded, or there was none
    Resolve,   // a path cannot name a file to write (links, folders, devices)
    SameFile,  // the two paths name one file
    Stage,     // the new content could not be written beside its target
    LockHeld,  // another writer held the placement lock for longer than the writers wait
    Recheck,   // under the lock, a target had become something that cannot be replaced
    Place,     // a target could not be replaced by its new file
    Other,     // the process ran out of memory or another resource
};

struct WriteFailure {
    WriteStep step = WriteStep::None;
    int file = 0;                   // which file of the pair: 0 the first, 1 the second
    std::uint32_t systemError = 0;  // the system's error code of the failed call (errno on
                                    // Linux, GetLastError on Windows); 0 when there is none
    std::uint32_t lockWaitMs = 0;   // LockHeld: how long the call waited
};

WriteFailure LastWriteFailure() noexcept;

// The system's own text for an error code of WriteFailure, as strerror or FormatMessage give it
// (without a final period or line break).
std::string SystemErrorText(std::uint32_t error);

}  // namespace qarvex::platform
