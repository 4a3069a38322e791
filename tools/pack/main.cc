// tavix-pack: the release signer's tool, and the maker of test fixtures.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixtures.h"
#include "package/digest.h"
#include "package/flash_layout.h"
#include "package/manifest.h"
#include "package/package.h"
#include "release.h"
#include "signer.h"

namespace {

using namespace tavix;
namespace fs = std::filesystem;

// Printed to standard output for help, and to standard error after every usage error.
constexpr const char* kUsage = R"(tavix-pack: builds and checks signed Tavix update packages (.tavix)

Usage:
  tavix-pack keygen --private-key FILE [--public-key FILE]
      Makes a new Ed25519 key pair. The private key is written to FILE (mode
      0600, never over an existing file) as 64 hexadecimal digits; the public
      key is printed, and also written to --public-key FILE when given.

  tavix-pack public-key --private-key FILE
      Prints the public key of a private key file.

  tavix-pack pack --private-key FILE --image FILE --out FILE
                  [--version VERSION] [--partition-table FILE]
                  [--compatible VERSION:SIZE:SHA256]... [--compatible-image VERSION=FILE]...
                  [--notes TEXT | --notes-file FILE] [--hardware-tested]
                  [--manifest FILE] [--no-check]
      Signs a release. The version defaults to the one recorded in the image,
      the partition table to the expected table. At least one compatibility
      entry is needed: --compatible gives one directly, --compatible-image
      takes size and SHA-256 from an application image file. --manifest signs
      the given manifest text exactly as it is instead of writing one. The
      package is checked like the updater checks it before it is written;
      --no-check skips that, to make packages the updater refuses.

  tavix-pack verify (--public-key HEX | --public-key-file FILE) PACKAGE
      Checks a package as the updater does and prints a short summary, or the
      updater's refusal message (exit status 1).

  tavix-pack make-image --version VERSION --out FILE [--size BYTES]
                        [--seed N] [--fill random|pattern] [--project NAME] [--chip-id N]
      Writes an ESP32-S3 application image (default 65536 bytes, at least 288)
      with the given version and project name (default "tavix"). The bytes
      depend only on the options: random fill does not compress, pattern
      fill does.

  tavix-pack make-partition-table --out FILE
      Writes the partition table (3,072 bytes) that packages must carry.

  tavix-pack make-flash --app FILE --out FILE [--seed N]
      Writes a 16 MiB flash image: bootloader at 0x0, the partition table at
      0x8000, settings at 0x9000, PHY data at 0xF000 and the application at
      0x10000, the rest 0xFF. The seed varies bootloader and settings bytes.

Exit status: 0 on success, 1 when a command fails, 2 for a usage error.
)";

// Leads to exit status 2 with the usage text. Failure leads to status 1 with only the message.
// Neither derives from std::exception, so main catches each in its own handler.
struct UsageError {
  std::string message;
};

struct Failure {
  std::string message;
};

// Options as --name VALUE or --name=VALUE; flags take no value. Repeatable
// options keep every value; everything else is a positional argument.
class Args {
 public:
  // Anything not starting with "--" is positional, and so is a bare "--" itself. It does not end
  // option parsing: a later "--name" is still parsed as an option. Single-dash words such as "-h"
  // stay positional.
  Args(int argc, char** argv, const std::set<std::string>& valued,
       const std::set<std::string>& flags) {
    for (int i = 0; i < argc; ++i) {
      std::string a = argv[i];
      if (a.rfind("--", 0) != 0 || a == "--") {
        positional.push_back(a);
        continue;
      }
      // Only the first '=' splits the word, so "--notes=a=b" gives notes the value "a=b".
      std::string name = a.substr(2);
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      if (flags.count(name)) {
        // "--no-check=" also fails here, because an empty value after '=' still counts as a value.
        if (value) throw UsageError{"--" + name + " takes no value"};
        values_[name].push_back("true");
      } else if (valued.count(name)) {
        if (!value) {
          if (i + 1 >= argc) throw UsageError{"--" + name + " needs a value"};
          // The next word is taken as the value even if it starts with "--". For example, "--out
          // --seed" sets out to "--seed".
          value = argv[++i];
        }
        values_[name].push_back(*value);
      } else {
        throw UsageError{"unknown option --" + name};
      }
    }
  }

  bool has(const std::string& name) const { return values_.count(name) > 0; }

  // An option must appear exactly once. Giving it twice is a usage error rather than the last
  // value winning.
  std::string one(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) throw UsageError{"--" + name + " is required"};
    if (it->second.size() > 1) throw UsageError{"--" + name + " is given more than once"};
    return it->second.front();
  }

  std::string one(const std::string& name, const std::string& fallback) const {
    // The fallback applies only when the option is absent; giving it twice still fails inside
    // one().
    return has(name) ? one(name) : fallback;
  }

  std::vector<std::string> all(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
  }

  std::vector<std::string> positional;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// Base 0 lets stoull read "0x10" as 16, "010" as 8 and "10" as 10. Text with trailing characters
// ("12k") or a leading '-' is refused. A value too large for stoull throws, which leaves used at 0
// and so also becomes a usage error.
std::uint64_t number(const std::string& option, const std::string& text) {
  std::size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size() || text[0] == '-')
    throw UsageError{"--" + option + " needs a whole number, not \"" + text + "\""};
  return v;
}

// Returns the whole file as bytes; an empty file gives empty Bytes. Failing to open or read is a
// Failure (exit status 1), not a usage error.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path};
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw Failure{"cannot read " + path};
  return data;
}

void writeFile(const std::string& path, ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // The stream state is checked after close, so a failure while flushing buffered data is also
  // reported.
  out.close();
  if (!out) throw Failure{"cannot write " + path};
}

// Used for both private and public key files; either way the text must decode as 64 hex digits.
Bytes readKeyFile(const std::string& path) {
  Bytes text = readFile(path);
  auto key = decodeReleaseKey(asText(text));
  if (!key) throw Failure{path + " does not hold a key of 64 hexadecimal digits"};
  return std::move(key).value();
}

void noPositional(const Args& args) {
  if (!args.positional.empty()) throw UsageError{"unexpected argument " + args.positional[0]};
}

int keygen(const Args& args) {
  noPositional(args);
  std::string privatePath = args.one("private-key");
  // The public key is derived before any file is created, so a failure there leaves nothing on
  // disk.
  Bytes secret = pack::newPrivateKey();
  auto publicKey = pack::publicKeyOf(secret);
  if (!publicKey) throw Failure{publicKey.error().message};
  // "x": never replace an existing key; restrict the file before the secret
  // is written into it.
  std::FILE* f = std::fopen(privatePath.c_str(), "wbx");
  if (!f) throw Failure{"cannot create " + privatePath + " (it may already exist)"};
  std::error_code ec;
  fs::permissions(privatePath, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, ec);
  std::string text = hexLower(secret) + "\n";
  bool ok = !ec && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the expression so it always runs; with `ok && ...` a failed write would
  // skip it and leak the FILE. If anything failed, the partly written file is removed.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    fs::remove(privatePath, ec);
    throw Failure{"cannot write " + privatePath};
  }
  std::string publicHex = hexLower(publicKey.value());
  // The public key file is written only after the private key has been stored, and with plain
  // writeFile, which truncates any existing file.
  if (args.has("public-key")) writeFile(args.one("public-key"), asBytes(publicHex + "\n"));
  std::cout << publicHex << "\n";
  return 0;
}

int publicKey(const Args& args) {
  noPositional(args);
  auto key = pack::publicKeyOf(readKeyFile(args.one("private-key")));
  if (!key) throw Failure{key.error().message};
  std::cout << hexLower(key.value()) << "\n";
  return 0;
}

// Splits at the first two colons. Everything after the second one is the digest text, which is not
// checked here. For example, "1.2.0:65536:abc" gives version "1.2.0", size 65536 and SHA256 "abc".
// The size goes through number(), so "0x10000" also works.
KnownApp parseCompatible(const std::string& text) {
  auto first = text.find(':');
  auto second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos)
    throw UsageError{"--compatible takes VERSION:SIZE:SHA256, not \"" + text + "\""};
  KnownApp app;
  app.Version = text.substr(0, first);
  app.Size = static_cast<std::int64_t>(number("compatible", text.substr(first + 1, second - first - 1)));
  app.SHA256 = text.substr(second + 1);
  return app;
}

int packCommand(const Args& args) {
  noPositional(args);
  // The key, image and partition table are all read before the manifest is built or given, so a
  // bad input stops the command before anything is signed.
  Bytes secret = readKeyFile(args.one("private-key"));
  Bytes image = readFile(args.one("image"));
  Bytes partition = args.has("partition-table") ? readFile(args.one("partition-table"))
                                                : expectedPartitionTable();
  std::string manifest;
  if (args.has("manifest")) {
    // A given manifest is signed as it is, so every option that would only shape a generated
    // manifest is refused alongside it.
    for (const char* o : {"version", "compatible", "compatible-image", "notes", "notes-file",
                          "hardware-tested"})
      if (args.has(o)) throw UsageError{std::string("--") + o + " cannot be used with --manifest"};
    Bytes text = readFile(args.one("manifest"));
    manifest.assign(text.begin(), text.end());
  } else {
    // The version recorded in the image is used only when --version is absent. If both are empty,
    // the pack fails.
    std::string version = args.one("version", std::string(appImageVersion(image)));
    if (version.empty()) throw Failure{"the image records no version; give --version"};
    Manifest m = pack::releaseManifest(version, image, partition);
    for (const std::string& c : args.all("compatible")) m.Compatible.push_back(parseCompatible(c));
    for (const std::string& c : args.all("compatible-image")) {
      auto eq = c.find('=');
      if (eq == std::string::npos)
        throw UsageError{"--compatible-image takes VERSION=FILE, not \"" + c + "\""};
      Bytes app = readFile(c.substr(eq + 1));
      // The entry's size and SHA-256 come from the named file's bytes.
      m.Compatible.push_back({c.substr(0, eq), static_cast<std::int64_t>(app.size()), sha(app)});
    }
    // --no-check lets an empty compatibility list through, producing a package the check would
    // refuse.
    if (m.Compatible.empty() && !args.has("no-check"))
      throw UsageError{"give at least one --compatible or --compatible-image"};
    if (args.has("notes") && args.has("notes-file"))
      throw UsageError{"give --notes or --notes-file, not both"};
    if (args.has("notes")) m.Notes = args.one("notes");
    if (args.has("notes-file")) {
      Bytes notes = readFile(args.one("notes-file"));
      m.Notes.assign(notes.begin(), notes.end());
    }
    m.HardwareTested = args.has("hardware-tested");
    manifest = pack::manifestText(m);
  }
  auto package = pack::buildPackage(manifest, secret, image, partition);
  if (!package) throw Failure{package.error().message};
  if (!args.has("no-check")) {
    // The package is parsed with the public half of the signing key, as the updater would parse
    // it. If that fails, nothing is written to --out.
    auto key = pack::publicKeyOf(secret);
    if (!key) throw Failure{key.error().message};
    auto checked = parseFirmwareWithKey(package.value(), key.value());
    if (!checked) throw Failure{"the updater would refuse this package: " + checked.error().message};
  }
  writeFile(args.one("out"), package.value());
  return 0;
}

int verify(const Args& args) {
  if (args.positional.size() != 1) throw UsageError{"verify takes one package file"};
  // Comparing the two has() results catches both options given and neither given.
  if (args.has("public-key") == args.has("public-key-file"))
    throw UsageError{"give --public-key or --public-key-file"};
  Bytes key;
  if (args.has("public-key")) {
    auto decoded = decodeReleaseKey(args.one("public-key"));
    // A bad inline key is a usage error, while a bad key file is a Failure from readKeyFile.
    if (!decoded) throw UsageError{"--public-key needs 64 hexadecimal digits"};
    key = std::move(decoded).value();
  } else {
    key = readKeyFile(args.one("public-key-file"));
  }
  Bytes package = readFile(args.positional[0]);
  auto firmware = parseFirmwareWithKey(package, key);
  if (!firmware) {
    // A refusal is printed directly and returns 1 without going through Failure, so the message
    // carries no "tavix-pack:" prefix.
    std::cerr << firmware.error().message << "\n";
    return 1;
  }
  const Firmware& f = *firmware.value();
  std::cout << "Package accepted\n"
            << "id: " << f.ID << "\n"
            << "version: " << f.Manifest.Version << "\n"
            << "image: " << f.Image.size() << " bytes, md5 " << f.MD5 << "\n"
            << "compatible releases: " << f.Manifest.Compatible.size() << "\n"
            << "hardware tested: " << (f.Manifest.HardwareTested ? "yes" : "no") << "\n";
  return 0;
}

int makeImage(const Args& args) {
  noPositional(args);
  std::string version = args.one("version");
  std::string project = args.one("project", "tavix");
  pack::AppImageOptions options;
  // options holds string_views, so they point into the locals `version` and `project`, which
  // outlive the makeAppImage call below.
  options.version = version;
  options.project = project;
  options.size = number("size", args.one("size", "65536"));
  options.seed = number("seed", args.one("seed", "1"));
  std::uint64_t chip = number("chip-id", args.one("chip-id", "9"));
  // Values above 16 bits are refused before the narrowing cast, which would otherwise silently
  // drop the high bits.
  if (chip > 0xFFFF) throw UsageError{"--chip-id is a 16-bit value"};
  options.chipId = static_cast<std::uint16_t>(chip);
  std::string fill = args.one("fill", "random");
  if (fill != "random" && fill != "pattern") throw UsageError{"--fill is random or pattern"};
  options.fill = fill == "random" ? pack::Fill::Random : pack::Fill::Pattern;
  // Checking the size range here makes a bad size a usage error before makeAppImage's own
  // lower-bound check could throw.
  if (options.size < kAppMinSize || options.size > kAppMaxSize)
    throw UsageError{"--size must be from 288 to 4194304"};
  // makeAppImage writes both texts into 32-byte fields and silently cuts longer text, so longer
  // values are refused here instead.
  if (version.size() > 32 || project.size() > 32)
    throw UsageError{"--version and --project hold at most 32 characters"};
  writeFile(args.one("out"), pack::makeAppImage(options));
  return 0;
}

int makePartitionTable(const Args& args) {
  noPositional(args);
  writeFile(args.one("out"), expectedPartitionTable());
  return 0;
}

int makeFlash(const Args& args) {
  noPositional(args);
  Bytes app = readFile(args.one("app"));
  // makeFlashImage refuses the same size itself; checking here reports it before the seed option
  // is parsed.
  if (app.size() > kAppMaxSize) throw Failure{"the application is larger than 4 MiB"};
  writeFile(args.one("out"), pack::makeFlashImage(app, number("seed", args.one("seed", "1"))));
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) throw UsageError{"no command given"};
  std::string command = argv[1];
  // Each command parses only the arguments after its own name, with its own option sets, so an
  // option belonging to another command is an unknown option there.
  int rest = argc - 2;
  char** restv = argv + 2;
  if (command == "help" || command == "--help" || command == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "keygen") return keygen(Args(rest, restv, {"private-key", "public-key"}, {}));
  if (command == "public-key") return publicKey(Args(rest, restv, {"private-key"}, {}));
  if (command == "pack")
    return packCommand(Args(rest, restv,
                            {"private-key", "image", "out", "version", "partition-table",
                             "compatible", "compatible-image", "notes", "notes-file", "manifest"},
                            {"hardware-tested", "no-check"}));
  if (command == "verify") return verify(Args(rest, restv, {"public-key", "public-key-file"}, {}));
  if (command == "make-image")
    return makeImage(Args(rest, restv,
                          {"version", "out", "size", "seed", "fill", "project", "chip-id"}, {}));
  if (command == "make-partition-table") return makePartitionTable(Args(rest, restv, {"out"}, {}));
  if (command == "make-flash") return makeFlash(Args(rest, restv, {"app", "out", "seed"}, {}));
  throw UsageError{"unknown command " + command};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    // Usage errors append the full usage text; other errors print only the message. std::exception
    // also catches errors such as std::invalid_argument, which map to status 1.
    std::cerr << "tavix-pack: " << e.message << "\n\n" << kUsage;
    return 2;
  } catch (const Failure& e) {
    std::cerr << "tavix-pack: " << e.message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "tavix-pack: " << e.what() << "\n";
    return 1;
  }
}
