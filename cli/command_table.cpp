// Every command's synopsis, help and options in one place, so that --help, the parser and the
// manual page say the same.
#include "commands.h"

namespace qarvex::cli {
namespace {

// Appended as the last entry of every option table below, so each of the seven commands accepts -h
// and --help.
constexpr OptionInfo kHelpOption{'h', "help", "", "show this help"};
// Shared by encrypt, decrypt and sign only; verify's table leaves it out, so verify takes no -n.
constexpr OptionInfo kBareOption{'n', "no-newline", "",
                                 "print the result with nothing added, as echo -n does"};

// genkey's options; the '\n' inside a help string breaks it over several printed lines. The size
// range and the 2048 default are stated here as text only, and nothing in this table enforces
// them. '\0' gives --allow-weak no short form.
constexpr OptionInfo kGenKeyOptions[] = {
    {'b', "bits", "N",
     "the key size in bits: 512 to 16384, a multiple of 8;\n"
     "2048 when left out or 0. Keys under 2048 bits are weak;\n"
     "under 1024 bits they are made only with --allow-weak"},
    {'\0', "allow-weak", "", "make a key under 1024 bits anyway (for tests only)"},
    kHelpOption,
};
// encrypt reads TEXT byte for byte through --in. Its entries match kSignOptions, but each command
// keeps its own array, so either can change alone.
constexpr OptionInfo kEncryptOptions[] = {
    {'i', "in", "FILE", "read TEXT from FILE, byte for byte (\"-\": standard input)"},
    kBareOption,
    kHelpOption,
};
// decrypt's --in names a file of Base64, not of raw bytes.
constexpr OptionInfo kDecryptOptions[] = {
    {'i', "in", "FILE", "read BASE64 from FILE (\"-\": standard input)"},
    kBareOption,
    kHelpOption,
};
constexpr OptionInfo kSignOptions[] = {
    {'i', "in", "FILE", "read TEXT from FILE, byte for byte (\"-\": standard input)"},
    kBareOption,
    kHelpOption,
};
// verify takes two value files, --in for TEXT and --sig for SIGNATURE. Either may be "-", and
// kInputHelp allows only one value from standard input.
constexpr OptionInfo kVerifyOptions[] = {
    {'i', "in", "FILE", "read TEXT from FILE, byte for byte (\"-\": standard input)"},
    {'s', "sig", "FILE", "read SIGNATURE (Base64) from FILE (\"-\": standard input)"},
    kHelpOption,
};
// inspect takes no option but --help; KEYFILE is an operand.
constexpr OptionInfo kInspectOptions[] = {
    kHelpOption,
};
// convert likewise takes only --help; IN and OUT are operands.
constexpr OptionInfo kConvertOptions[] = {
    kHelpOption,
};

// Each entry follows Command's field order: name, synopsis, help, option table, then the function
// that runs the command. Every help text ends in '\n'. Adding a command takes an entry here, a
// declaration in commands.h and its function.
constexpr Command kCommands[] = {
    {"genkey", "genkey [-b N] [--allow-weak] PUBLIC.pem PRIVATE.pem",
     "Generates an RSA key pair of N bits (default 2048) and writes the public key\n"
     "(X.509 \"PUBLIC KEY\" PEM) to PUBLIC.pem and the private key (PKCS #1 \"RSA PRIVATE KEY\"\n"
     "PEM, readable by its owner only) to PRIVATE.pem, replacing what was there (through a\n"
     "link, the file it leads to). The size and both paths are checked before the generation\n"
     "starts; a write that fails later (a full disk, a lock that another program holds on\n"
     "the files) names its cause and changes neither file.\n",
     kGenKeyOptions, GenKey},
    {"encrypt", "encrypt [-n] [-i FILE] PUBLIC.pem [TEXT]",
     "Encrypts TEXT (PKCS #1 v1.5) and prints the Base64 ciphertext. A k-byte key takes at\n"
     "most k - 11 bytes (245 for 2048 bits). A private key file serves by its public half.\n"
     "An empty TEXT is refused: the library decrypts it to the empty text that also stands\n"
     "for a failed decryption.\n",
     kEncryptOptions, Encrypt},
    {"decrypt", "decrypt [-n] [-i FILE] PRIVATE.pem [BASE64]",
     "Decrypts a Base64 ciphertext and prints the text. Blanks and line breaks in the Base64\n"
     "are ignored; its bytes must be exactly as many as the key's (256 for 2048 bits).\n",
     kDecryptOptions, Decrypt},
    {"sign", "sign [-n] [-i FILE] PRIVATE.pem [TEXT]",
     "Signs TEXT (PKCS #1 v1.5 with SHA-256) and prints the Base64 signature.\n", kSignOptions,
     Sign},
    {"verify", "verify [-i FILE] [-s FILE] PUBLIC.pem [TEXT] [SIGNATURE]",
     "Checks a Base64 signature of TEXT. Prints \"valid\" (exit 0) or \"invalid\" (exit 1).\n"
     "Whatever keeps the check from being made exits 2, named on stderr with nothing on\n"
     "stdout: wrong usage, a key file that is missing or unusable, a TEXT with a zero byte,\n"
     "a SIGNATURE that is empty, not Base64 or not of the key's size.\n"
     "With --in, TEXT is left out; with --sig, SIGNATURE is left out. The one of them with\n"
     "neither its option nor an argument comes from standard input:\n"
     "  printf hi | qarvex verify -s hi.sig PUBLIC.pem\n"
     "  qarvex verify PUBLIC.pem hi < hi.sig\n",
     kVerifyOptions, Verify},
    {"inspect", "inspect KEYFILE",
     "Tells which form a key file holds (PEM label and structure, bare Base64 or binary DER),\n"
     "whether it is public or private, its modulus size and public exponent, and for a file\n"
     "that does not import, why. Certificates, keys of other algorithms, OpenSSH and PuTTY\n"
     "keys and encrypted keys are named, with the command that converts them where one\n"
     "exists. KEYFILE \"-\" is standard input. Never prints key material. .NET XML keys and\n"
     "JSON Web Keys are described too, and named with the convert command that makes them PEM.\n",
     kInspectOptions, Inspect},
    {"convert", "convert IN OUT",
     "Writes the RSA key of IN as the PEM that the library takes: a private key as PKCS #1\n"
     "\"RSA PRIVATE KEY\", readable by its owner only, a public key as X.509 \"PUBLIC KEY\".\n"
     "IN may hold any unencrypted form that inspect recognises as RSA: PEM, bare Base64 or\n"
     "binary DER (PKCS #1, X.509, PKCS #8), .NET XML <RSAKeyValue>, a JSON Web Key (or a set\n"
     "of one RSA key), an OpenSSH private key or ssh-rsa line, or a PuTTY .ppk (versions 2\n"
     "and 3). A private key's numbers are checked and the result imported before anything is\n"
     "written. OUT must not exist; OUT \"-\" prints a public key (never a private one).\n"
     "IN \"-\" is standard input. Encrypted keys are refused with the command that decrypts\n"
     "them.\n",
     kConvertOptions, Convert},
};

}  // namespace

// commands.h declares this extern, so this definition outside the unnamed namespace has external
// linkage and other files read the same text. A const object at namespace scope would otherwise be
// internal to this file.
const std::string_view kInputHelp =
    "TEXT, BASE64 and SIGNATURE come from the argument, from the file of --in or --sig, or,\n"
    "when the argument is left out or \"-\", from standard input. Piped and file input is\n"
    "taken byte for byte. At a terminal a TEXT is one line without its newline; BASE64 and\n"
    "SIGNATURE may be pasted wrapped, ended by an empty line or Ctrl-D, and Ctrl-D alone is\n"
    "no input. Only one value comes from standard input; a key file \"-\" is one too.\n"
    "Results go to standard output followed by a newline; -n leaves it out. A TEXT that\n"
    "begins with \"-\" goes after \"--\", which ends the options.\n";

// The array converts implicitly to a span of all seven entries. The span refers to static storage,
// so callers can keep it for the whole run without it dangling.
std::span<const Command> Commands() {
    return kCommands;
}

}  // namespace qarvex::cli
