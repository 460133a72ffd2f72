// ordanix-passwd, run as installed (beside the daemon, with ../etc/.cc), checked
// against the daemon's own loading and decryption and against the openssl command
// line. The key material is the committed vectors', made independently in Python.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/crypt.h"
#include "config/decrypt_password.h"
#include "passwd/encrypt.h"
#include "support/process.h"
#include "unit/config/crypt_vectors.h"

namespace ordanix::passwd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::RunResult;

RunResult runWith(const std::vector<std::string>& argv, const std::string& input) {
  testing::RunOptions o;
  o.input = input;
  return testing::Run(argv, o);
}

const nlohmann::json& vector(size_t i) { return crypttest::CommittedVectors().at("hierarchy").at(i); }

std::string tomlText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A tree as installed: bin/ordanix-passwd and bin/probe (the daemon's loader),
// etc/.cc and etc/vokt.toml with the vector's key material.
class Installation {
 public:
  explicit Installation(const nlohmann::json& h) {
    fs::create_directories(dir_.Path() + "/bin");
    fs::create_directories(dir_.Path() + "/etc");
    fs::copy_file(ORDANIX_PASSWD_PROGRAM, dir_ / "bin/ordanix-passwd");
    fs::copy_file(ORDANIX_CONFIG_PROBE, dir_ / "bin/probe");
    testing::WriteFile(dir_ / "etc/.cc", crypttest::Unhex(h.at("key_file_hex")));
    material_ = "[material]\nmask = " + tomlText(h.at("mask")) + "\ns_0 = " + tomlText(h.at("s_0")) +
                "\nsr_digest_method = " + tomlText(h.at("sr_digest_method")) +
                "\nsr_length = " + std::to_string(h.at("sr_length").get<int>()) +
                "\nsr_iterations = " + std::to_string(h.at("sr_iterations").get<int>()) + "\n" +
                "[crypt]\nkek = " + tomlText(h.at("kek")) + "\ndek = " + tomlText(h.at("dek")) +
                "\naes_method = " + tomlText(h.at("aes_method")) + "\n";
    testing::WriteFile(Conf(), material_);
  }
  std::string Conf() const { return dir_ / "etc/vokt.toml"; }
  std::string Path(const std::string& rel) const { return dir_ / rel; }

  RunResult Passwd(const std::string& input, std::vector<std::string> args = {}) const {
    std::vector<std::string> argv = {dir_ / "bin/ordanix-passwd", "-c", Conf()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runWith(argv, input);
  }

  // What the daemon's loader makes of `text` stored as db.password (db.plain off)
  // and as redis.password: "db|redis", each as printed by the probe.
  std::string DaemonDecrypts(const std::string& text) const {
    const std::string conf = dir_ / "etc/stored.toml";
    testing::WriteFile(conf, "[db]\nplain = false\npassword = " + tomlText(text) + "\n[redis]\npassword = " +
                                 tomlText(text) + "\n" + material_);
    RunResult probe = testing::Run({dir_ / "bin/probe", "-c", conf});
    EXPECT_EQ(probe.status, 0) << probe.err;
    return value(probe.out, "db.password") + "|" + value(probe.out, "redis.password");
  }

 private:
  static std::string value(const std::string& out, const std::string& key) {
    const std::string tag = "\n" + key + "=";
    const size_t at = ("\n" + out).find(tag);
    if (at == std::string::npos) return "<missing " + key + ">";
    const size_t from = at + tag.size() - 1;
    return out.substr(from, out.find('\n', from) - from);
  }
  testing::TempDir dir_;
  std::string material_;
};

std::string oneLine(const RunResult& r) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n' && r.out.find('\n') == r.out.size() - 1) << r.out;
  return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
}

class PasswdProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(ORDANIX_KEY_DIR) != "") GTEST_SKIP() << "built with a fixed key directory";
  }
};

TEST_F(PasswdProgram, DaemonDecryptsWhatItPrints) {
  Installation inst(vector(0));
  const std::string longest(kMaxPasswordBytes, 'x');
  const std::vector<std::string> cases = {
      "Zq7!db-Passw0rd",
      R"(say "hello" and 'bye')",
      R"(back\slash\ and \\double\\ \n\t)",
      "  blanks  inside and around  ",
      "tab\tinside",
      "p\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC \xF0\x9F\x94\x91 \xE5\xAF\x86\xE7\xA0\x81",
      "a=b;c#d$e`f'g\"h",
      "x",
      longest,
  };
  for (const auto& pw : cases) {
    SCOPED_TRACE(pw.substr(0, 40));
    const std::string text = oneLine(inst.Passwd(pw + "\n"));
    EXPECT_EQ(inst.DaemonDecrypts(text), pw + "|" + pw);
    // And the library call the schedule-server passwords go through.
    crypttest::TempDir keys;
    crypttest::KeyDirScope scope(keys, vector(0));
    auto back = config::AESDecryptPassword(crypttest::ConfigOf(vector(0)), text);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, pw);
  }
}

TEST_F(PasswdProgram, OtherKeyMaterial) {
  // A derivation digest, key lengths, an AES method spelled upper case and s_0
  // bytes from 128 up: the tool follows the settings as the daemon does.
  for (size_t i : {3u, 9u, 12u, 14u}) {
    const auto& h = vector(i);
    SCOPED_TRACE(h.at("name").get<std::string>());
    Installation inst(h);
    const std::string pw = "\xC3\xBC \"q\" \\ end ";
    EXPECT_EQ(inst.DaemonDecrypts(oneLine(inst.Passwd(pw))), pw + "|" + pw);
  }
}

TEST_F(PasswdProgram, InputForms) {
  Installation inst(vector(0));
  struct Case {
    std::string input, password;
  };
  const std::vector<Case> cases = {
      {"pw", "pw"},            // printf 'pw' |
      {"pw\n", "pw"},          // echo pw |
      {"pw\r\n", "pw"},        // a file written on Windows
      {"pw\n\n", "pw\n"},      // only one final line feed goes
      {" pw \n", " pw "},      // blanks stay
      {"two\nlines\n", "two\nlines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const std::string text = oneLine(inst.Passwd(c.input));
    crypttest::TempDir keys;
    crypttest::KeyDirScope scope(keys, vector(0));
    auto back = config::AESDecryptPassword(crypttest::ConfigOf(vector(0)), text);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.password);
  }
  // A fresh salt each time: the same password never gives the same text twice.
  EXPECT_NE(oneLine(inst.Passwd("same")), oneLine(inst.Passwd("same")));
}

TEST_F(PasswdProgram, OpensslDecryptsIt) {
  // Independent of the daemon's code: base64 of salt || AES-256-OFB with the key
  // sha256(data key || salt), a 32-byte leading block, then the password and zeros.
  Installation inst(vector(0));
  const std::string pw = "indep \"\xE2\x9C\x93\" \\";
  const std::string text = oneLine(inst.Passwd(pw));
  const std::string raw = config::DecodeBase64(text).bytes;
  ASSERT_GT(raw.size(), 8u + 32u);
  const std::string key =
      config::DigestOf(config::Digest::SHA256, crypttest::Unhex(vector(0).at("data_key_hex")) + raw.substr(0, 8));
  RunResult dec = runWith(
      {"/usr/bin/openssl", "enc", "-d", "-aes-256-ofb", "-K", crypttest::Hex(key), "-iv", std::string(32, '0'), "-nosalt"},
      raw.substr(8));
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out.size() % 16, 0u);  // padded to whole blocks
  std::string plain = dec.out.substr(32);
  while (!plain.empty() && plain.back() == '\0') plain.pop_back();
  EXPECT_EQ(plain, pw);
}

TEST_F(PasswdProgram, RefusesWhatCouldNotDecrypt) {
  struct Case {
    const char* name;
    std::string input;
    bool removeKeyFile;
    std::string aesMethod;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"empty input", "", false, "", "the password is empty"},
      {"only a line feed", "\n", false, "", "the password is empty"},
      {"zero byte", std::string("a\0b", 3), false, "", "zero byte"},
      {"too long", std::string(kMaxPasswordBytes + 1, 'x'), false, "", "longer than 4096"},
      {"no key file", "pw", true, "", "does not read"},
      {"sha384 gives a key AES refuses", "pw", false, "sha384", "aes: invalid key size 48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json h = vector(0);
    if (!c.aesMethod.empty()) h["aes_method"] = c.aesMethod;
    Installation inst(h);
    if (c.removeKeyFile) fs::remove(inst.Path("etc/.cc"));
    RunResult r = inst.Passwd(c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.why));
  }
}

// Reads what the terminal shows until `text` appears or the child ends.
bool readUntil(int master, std::string& seen, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) return seen.find(text) != std::string::npos;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST_F(PasswdProgram, TerminalDoesNotEcho) {
  Installation inst(vector(0));
  const std::string pw = "t3rm \"secret\" \xC3\xA9";
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string prog = inst.Path("bin/ordanix-passwd"), conf = inst.Conf();
    execl(prog.c_str(), prog.c_str(), "-c", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  // Echo is off before the prompt is written: typing after it shows nothing.
  ASSERT_TRUE(readUntil(master, seen, "Password: ")) << seen;
  ASSERT_EQ(write(master, (pw + "\n").data(), pw.size() + 1), static_cast<ssize_t>(pw.size() + 1));
  ASSERT_TRUE(readUntil(master, seen, "Again: ")) << seen;
  ASSERT_EQ(write(master, (pw + "\n").data(), pw.size() + 1), static_cast<ssize_t>(pw.size() + 1));
  readUntil(master, seen, "\x01never");  // to the end of its output
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(master);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_EQ(seen.find("t3rm"), std::string::npos) << seen;

  // The last line shown is the encrypted text.
  std::string text = seen.substr(seen.find("Again: ") + 7);
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.erase(0, 1);
  text = text.substr(0, text.find_first_of("\r\n"));
  EXPECT_EQ(inst.DaemonDecrypts(text), pw + "|" + pw);
}

TEST(EncryptWith, FixedSaltAndBlockAreReproducible) {
  // Same inputs, same text: and the text decrypts with the daemon's primitive.
  const config::Config cfg = crypttest::ConfigOf(vector(0));
  const std::string dek = crypttest::Unhex(vector(0).at("data_key_hex"));
  auto a = EncryptWith(cfg, dek, "pw \"x\"", "12345678", std::string(32, 'p'));
  auto b = EncryptWith(cfg, dek, "pw \"x\"", "12345678", std::string(32, 'p'));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto back = config::AESDecrypt(*a, dek, "salt", "sha256");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, "pw \"x\"");
  EXPECT_FALSE(EncryptWith(cfg, dek, "pw", "1234567", std::string(32, 'p')));
  EXPECT_FALSE(EncryptWith(cfg, dek, "pw", "12345678", std::string(31, 'p')));
}

}  // namespace
}  // namespace ordanix::passwd
