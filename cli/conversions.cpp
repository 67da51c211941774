// The Windows forms avoid what only one of the two shells takes:
// - "&&" (cmd.exe; PowerShell 5.1 has no such operator): each step is a command of its own;
// - cp (a PowerShell alias only): copy is cmd.exe's command and PowerShell's alias of
//   Copy-Item, with the same two arguments;
// - an empty argument such as -N "" or -N '': PowerShell 5.1 drops an empty string argument
//   when it starts a native program, so ssh-keygen would take "-f" as the passphrase; without
//   -N, ssh-keygen asks for the new passphrase instead, and Enter twice gives none;
// - ">" (PowerShell 5.1 writes the text as UTF-16 with a byte order mark, which no PEM reader
//   takes): the tool writes the file itself (openssl -out), or its output goes through a pipe
//   into openssl, which both shells pass on as the same ASCII lines; where no tool writes the
//   file, the redirection is left to cmd.exe (cmd /c "..."), which both shells start alike;
// - single quotes (cmd.exe passes them on): paths are quoted with double quotes, which both
//   take and Windows paths never contain.
#include "conversions.h"

#include "wording.h"

namespace qarvex::cli {
namespace {

constexpr std::string_view kOpenSshSource =
    "ssh-keygen is part of the OpenSSH client built into Windows 10 (1809) and later";
constexpr std::string_view kOpenSslSource =
    "openssl is not part of Windows; it comes with Git for Windows (Git Bash), for example";

std::string Sources(bool sshKeygen, bool openssl) {
    std::string text = " (";
    if (sshKeygen) {
        text += kOpenSshSource;
    }
    if (sshKeygen && openssl) {
        text += "; ";
    }
    if (openssl) {
        text += kOpenSslSource;
    }
    return text + ")";
}

}  // namespace

std::string CommandWord(std::string_view path, Shells shells) {
    if (shells == Shells::Posix) {
        return ShellWord(path);
    }
    // A backslash is plain in both shells; "%" (cmd.exe) and "@" or "," (PowerShell) are not.
    const bool plain = !path.empty() && path.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789._-/\\:") == std::string_view::npos;
    std::string word;
    word.reserve(path.size() + 2);
    if (!plain) {
        word += '"';
    }
    word.append(path);
    if (!plain) {
        word += '"';
    }
    return word;
}

std::string OpenSshPrivateToPem(const std::string& in, const std::string& out, Shells shells) {
    if (shells == Shells::Posix) {
        return "cp " + in + " " + out + " && ssh-keygen -p -m PEM -N '' -f " + out;
    }
    return "copy " + in + " " + out + ", then ssh-keygen -p -m PEM -f " + out +
           " and press Enter at both prompts for the new passphrase" + Sources(true, false);
}

std::string OpenSshPublicToPem(const std::string& in, const std::string& out, Shells shells) {
    if (shells == Shells::Posix) {
        return "ssh-keygen -e -m PKCS8 -f " + in + " > " + out;
    }
    return "ssh-keygen -e -m PKCS8 -f " + in + " | openssl pkey -pubin -out " + out +
           Sources(true, true);
}

std::string Ssh2PublicToPem(const std::string& in, const std::string& openssh,
                            const std::string& out, Shells shells) {
    if (shells == Shells::Posix) {
        return "ssh-keygen -i -f " + in + " > " + openssh + " && ssh-keygen -e -m PKCS8 -f " +
               openssh + " > " + out;
    }
    // ssh-keygen -i writes to its output only, so cmd.exe does the redirection. Inside
    // cmd /c "..." a quoted path would end PowerShell's string early: a path that needs quotes
    // is copied to a plain name in the current folder first.
    std::string steps;
    std::string source = in;
    std::string middle = openssh;
    if (in.find('"') != std::string::npos || openssh.find('"') != std::string::npos) {
        steps = "copy " + in + " key.ssh2, then ";
        source = "key.ssh2";
        middle = "key.openssh.pub";
    }
    return steps + "cmd /c \"ssh-keygen -i -f " + source + " > " + middle +
           "\", then ssh-keygen -e -m PKCS8 -f " + middle + " | openssl pkey -pubin -out " + out +
           Sources(true, true);
}

std::string PuttyToPem(const std::string& in, const std::string& out, Shells shells) {
    if (shells == Shells::Posix) {
        return "puttygen " + in + " -O private-openssh -o " + out;
    }
    // PuTTY for Windows has PuTTYgen as a window only, with no command-line conversion.
    return "open " + in + " in PuTTYgen (part of PuTTY) with File > Load private key, then " +
           "Conversions > Export OpenSSH key as " + out;
}

std::string PublicKeyOf(std::string_view tool, bool binary, const std::string& in,
                        const std::string& out, Shells shells) {
    std::string command = "openssl " + std::string(tool) + " " + (binary ? "-inform DER " : "") +
                          "-in " + in + " -pubkey -noout";
    if (shells == Shells::Posix) {
        return command + " > " + out;
    }
    return command + " -out " + out + Sources(false, true);
}

std::string Pkcs12Key(const std::string& in, const std::string& out, Shells shells) {
    return "openssl pkcs12 -in " + in + " -nocerts -nodes | openssl pkey -out " + out +
           (shells == Shells::Windows ? Sources(false, true) : std::string());
}

std::string DecryptedKey(bool binary, const std::string& in, const std::string& out,
                         Shells shells) {
    return std::string("openssl pkey ") + (binary ? "-inform DER " : "") + "-in " + in + " -out " +
           out + (shells == Shells::Windows ? Sources(false, true) : std::string());
}

std::string Base64OfFile(const std::string& in, Shells shells) {
    if (shells == Shells::Posix) {
        return "base64 -w0 " + in;
    }
    return "openssl base64 -A -in " + in + Sources(false, true);
}

}  // namespace qarvex::cli
