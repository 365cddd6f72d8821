// Real FTP clients against the server on 127.0.0.1 and ::1: curl (plain and TLS, passive
// and active, upload, listing, resume), python's ftplib, lftp, and our own client library.
#include <cstdio>
#include <fstream>

#include "ftp/ftp.h"
#include "ftpsrv_util.h"
#include "test_pki.h"

using namespace ftpsrvtest;

namespace {

std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

struct Host {
  const char* bind;
  const char* url;
  int family;
};

const Host kHosts[] = {{"127.0.0.1", "127.0.0.1", AF_INET}, {"::1", "[::1]", AF_INET6}};

class Clients : public ServerTest {
 protected:
  static void SetUpTestSuite() { pki = new testpki::TestPki(); }
  static void TearDownTestSuite() { delete pki; }

  bool StartOn(const Host& h, uint32_t options = 0, SecCredentials* credentials = nullptr) {
    if (server != uint64_t(INVALID_SOCKET)) FtpServerStop(server);
    server = uint64_t(INVALID_SOCKET);
    if (!cvpeers::LoopbackAvailable(h.family)) return false;
    if (Start(options, nullptr, h.bind, credentials) == uint64_t(INVALID_SOCKET)) return false;
    return FtpServerAddUser(server, ftpAccessAll, "alice", "secret", nullptr) == 1;
  }
  std::string Url(const Host& h, const std::string& path, const char* scheme = "ftp") {
    return std::string(scheme) + "://" + h.url + ":" + std::to_string(port) + "/" + path;
  }
  std::string Curl(const std::string& args) {
    return Shell("timeout 30 curl -sS --user alice:secret --max-time 25 " + args);
  }

  static inline testpki::TestPki* pki = nullptr;
};

TEST_F(Clients, CurlPlainPassiveActiveUploadListResume) {
  if (cvpeers::FindProgram("curl").empty()) GTEST_SKIP() << "curl not installed";
  const std::string payload(200000, 'c');
  const fs::path local = tmp.Write("up.bin", payload);
  for (const Host& h : kHosts) {
    if (!StartOn(h)) continue;
    SCOPED_TRACE(h.bind);
    Curl("-T " + local.string() + " " + Url(h, "up.bin"));
    EXPECT_EQ(ReadFile(root / "up.bin"), payload);
    const fs::path down = tmp.path() / "down.bin";
    Curl("-o " + down.string() + " " + Url(h, "up.bin"));
    EXPECT_EQ(ReadFile(down), payload);
    // Active mode through PORT or EPRT to the client's own address.
    const fs::path active = tmp.path() / "active.bin";
    Curl(std::string("-P ") + h.bind + " -o " + active.string() + " " + Url(h, "up.bin"));
    EXPECT_EQ(ReadFile(active), payload);
    if (h.family == AF_INET) {
      Curl("--disable-epsv -o " + active.string() + ".pasv " + Url(h, "up.bin"));
      EXPECT_EQ(ReadFile(active.string() + ".pasv"), payload);
    }
    const std::string listing = Curl("--list-only " + Url(h, ""));
    EXPECT_NE(listing.find("up.bin"), std::string::npos) << listing;
    // Resume: a partial download continues from its size.
    const fs::path partial = tmp.path() / "partial.bin";
    WriteFile(partial, payload.substr(0, 12345));
    Curl("-C - -o " + partial.string() + " " + Url(h, "up.bin"));
    EXPECT_EQ(ReadFile(partial), payload);
    fs::remove(root / "up.bin");
  }
}

TEST_F(Clients, CurlOverTls) {
  if (cvpeers::FindProgram("curl").empty()) GTEST_SKIP() << "curl not installed";
  const fs::path pem = pki->Issue("server", testpki::CertSpec{});
  SecCredentials* credentials = nullptr;
  ASSERT_EQ(FtpServerBuildCredentials(nullptr, nullptr, pem.c_str(), "localhost", &credentials), 1);
  const std::string ca = pki->caFile().string();
  const std::string payload(100000, 's');
  const fs::path local = tmp.Write("tls.bin", payload);
  for (const Host& h : kHosts) {
    if (!StartOn(h, ftpServerExplicitSSL, credentials)) continue;
    SCOPED_TRACE(h.bind);
    const std::string tls = "--ssl-reqd --cacert " + ca + " ";
    std::string out = Curl(tls + "-T " + local.string() + " " + Url(h, "tls.bin"));
    EXPECT_EQ(ReadFile(root / "tls.bin"), payload) << out;
    out = Curl(tls + "-o " + (tmp.path() / "tls.down").string() + " " + Url(h, "tls.bin"));
    EXPECT_EQ(ReadFile(tmp.path() / "tls.down"), payload) << out;
    out = Curl(tls + "--list-only " + Url(h, ""));
    EXPECT_NE(out.find("tls.bin"), std::string::npos) << out;
    // Implicit TLS from the first byte.
    ASSERT_TRUE(StartOn(h, ftpServerImplicitSSL, credentials));
    out = Curl("--cacert " + ca + " -o " + (tmp.path() / "implicit.down").string() + " " + Url(h, "tls.bin", "ftps"));
    EXPECT_EQ(ReadFile(tmp.path() / "implicit.down"), payload) << out;
  }
  FtpServerFreeCredentials(&credentials);
}

TEST_F(Clients, PythonFtplib) {
  if (cvpeers::FindProgram("python3").empty()) GTEST_SKIP() << "python3 not installed";
  const fs::path script = tmp.Write("client.py", R"py(
import ftplib, io, sys
host, port = sys.argv[1], int(sys.argv[2])
f = ftplib.FTP()
f.connect(host, port, timeout=20)
f.login("alice", "secret")
out = []
f.storbinary("STOR data.txt", io.BytesIO(b"0123456789"))
f.storbinary("APPE data.txt", io.BytesIO(b"abc"))
out.append("size=%s" % f.size("data.txt"))
f.sendcmd("MFMT 20200102030405 data.txt")
out.append(f.sendcmd("MDTM data.txt"))
buf = io.BytesIO()
f.retrbinary("RETR data.txt", buf.write, rest=5)
out.append("rest=%s" % buf.getvalue().decode())
f.mkd("sub")
f.rename("data.txt", "sub/moved.txt")
facts = {name: fa for name, fa in f.mlsd("sub")}
out.append("mlsd=%s:%s:%s" % (sorted(facts), facts["moved.txt"]["type"], facts["moved.txt"]["size"]))
out.append(f.sendcmd("MLST sub/moved.txt").splitlines()[1].split(";")[0])
out.append(f.sendcmd("SITE IDLE 300"))
out.append(f.sendcmd("CWD sub"))
out.append(f.pwd())
f.delete("moved.txt")
f.cwd("/")
f.rmd("sub")
f.quit()
print("|".join(out))
)py");
  for (const Host& h : kHosts) {
    if (!StartOn(h)) continue;
    SCOPED_TRACE(h.bind);
    const std::string out = Shell("timeout 30 python3 " + script.string() + " " + h.bind + " " + std::to_string(port));
    EXPECT_EQ(out,
              "size=13|213 20200102030405|rest=56789abc|mlsd=['moved.txt']:file:13| type=file|200 IDLE time set to "
              "300 seconds|250 Requested action successful|/sub\n");
    EXPECT_FALSE(fs::exists(root / "sub"));
  }
}

// ftplib's abort() sends ABOR with its last byte urgent while a large download is under
// way and the client reads no more: the transfer ends with 426, the ABOR gets its 226, and
// the next command arrives whole.
TEST_F(Clients, PythonAbortDuringADownload) {
  if (cvpeers::FindProgram("python3").empty()) GTEST_SKIP() << "python3 not installed";
  WriteFile(root / "large.bin", std::string(16 << 20, 'a'));
  const fs::path script = tmp.Write("abort.py", R"py(
import ftplib, sys
f = ftplib.FTP()
f.connect(sys.argv[1], int(sys.argv[2]), timeout=20)
f.login("alice", "secret")
f.voidcmd("TYPE I")
conn = f.transfercmd("RETR large.bin")
conn.recv(65536)
f.sock.settimeout(5)
reply = f.abort()
conn.close()
print(reply[:3], f.getresp()[:3], f.voidcmd("NOOP")[:3])
f.quit()
)py");
  for (const Host& h : kHosts) {
    if (!StartOn(h)) continue;
    SCOPED_TRACE(h.bind);
    const std::string out = Shell("timeout 30 python3 " + script.string() + " " + h.bind + " " + std::to_string(port));
    EXPECT_EQ(out, "426 226 200\n");
  }
}

// Python's FTP_TLS with protected data: every data connection ends with a proper TLS close
// both ways (ftplib unwraps each one), uploads, downloads and listings alike.
TEST_F(Clients, PythonFtpTlsWithProtectedData) {
  if (cvpeers::FindProgram("python3").empty()) GTEST_SKIP() << "python3 not installed";
  const fs::path pem = pki->Issue("server", testpki::CertSpec{});
  SecCredentials* credentials = nullptr;
  ASSERT_EQ(FtpServerBuildCredentials(nullptr, nullptr, pem.c_str(), "localhost", &credentials), 1);
  const fs::path script = tmp.Write("tls.py", R"py(
import ftplib, io, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[3])
context.check_hostname = False
f = ftplib.FTP_TLS(context=context)
f.connect(sys.argv[1], int(sys.argv[2]), timeout=20)
f.login("alice", "secret")
f.prot_p()
out = []
for size in (0, 1, 100000, 1000000):
    data = bytes((i * 7) & 0xFF for i in range(size))
    f.storbinary("STOR s%d.bin" % size, io.BytesIO(data))
    got = io.BytesIO()
    f.retrbinary("RETR s%d.bin" % size, got.write)
    out.append(got.getvalue() == data)
names = f.nlst()
lines = []
f.retrlines("LIST", lines.append)
out.append(len(names) == 4 and len(lines) == 4)
f.quit()
print(out)
)py");
  for (const Host& h : kHosts) {
    if (!StartOn(h, ftpServerExplicitSSL, credentials)) continue;
    SCOPED_TRACE(h.bind);
    const std::string out = Shell("timeout 60 python3 " + script.string() + " " + h.bind + " " + std::to_string(port) +
                                  " " + pki->caFile().string());
    EXPECT_EQ(out, "[True, True, True, True, True]\n");
    for (const char* name : {"s0.bin", "s1.bin", "s100000.bin", "s1000000.bin"}) fs::remove(root / name);
  }
  FtpServerFreeCredentials(&credentials);
}

TEST_F(Clients, Lftp) {
  if (cvpeers::FindProgram("lftp").empty()) GTEST_SKIP() << "lftp not installed";
  const fs::path local = tmp.Write("lftp.txt", "lftp payload\n");
  for (const Host& h : kHosts) {
    if (!StartOn(h)) continue;
    SCOPED_TRACE(h.bind);
    const std::string out = Shell("cd " + tmp.path().string() + " && timeout 30 lftp -u alice,secret -p " +
                                std::to_string(port) +
                                " -e 'set ftp:ssl-allow no; set net:max-retries 1; put lftp.txt; mkdir d; mv lftp.txt "
                                "d/l.txt; cls -1 d; quit' " + h.bind);
    EXPECT_NE(out.find("l.txt"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(root / "d" / "l.txt"), "lftp payload\n");
    fs::remove_all(root / "d");
  }
}

// A tree of 200 files with UTF-8 names, mirrored down by lftp and wget -r and up by lftp:
// every copy is the same tree, byte for byte. wget reads the names of an MS-DOS-like
// listing from a fixed column that the server's layout does not use, so it gets the
// UNIX-like listing.
TEST_F(Clients, MirrorsOfAUtf8Tree) {
  if (cvpeers::FindProgram("wget").empty() || cvpeers::FindProgram("lftp").empty())
    GTEST_SKIP() << "wget or lftp not installed";
  const fs::path tree = root /
                        "tr\xC3\xA9"
                        "e";
  const char* folders[] = {"caf\xC3\xA9",
                           "\xC3\xB1"
                           "and\xC3\xBA",
                           "\xE6\x97\xA5\xE6\x9C\xAC", "plain"};
  for (int i = 0; i < 200; ++i) {
    const std::string name = "f\xC3\xBC" + std::to_string(i) + (i % 3 ? " \xE2\x82\xAC.txt" : ".bin");
    WriteFile(tree / folders[i % 4] / name, std::string(size_t(i) * 997 % 70000, char('a' + i % 26)) + name);
  }
  const auto diff = [&](const fs::path& copy) { return Shell("diff -r " + tree.string() + " " + copy.string()); };
  ASSERT_TRUE(StartOn(kHosts[0]));
  const fs::path viaLftp = tmp.path() / "lftp", viaWget = tmp.path() / "wget";
  const std::string lftp = "timeout 120 lftp -u alice,secret -p " + std::to_string(port) +
                           " -e 'set ftp:ssl-allow no; set net:max-retries 1; set file:charset UTF-8; set "
                           "ftp:charset UTF-8; set cmd:fail-exit yes; ";
  std::string out = Shell(lftp +
                          "mirror /tr\xC3\xA9"
                          "e " +
                          viaLftp.string() + "; quit' 127.0.0.1");
  EXPECT_EQ(diff(viaLftp), "") << out;
  out = Shell(lftp + "mirror -R " + viaLftp.string() + " /up; quit' 127.0.0.1");
  EXPECT_EQ(diff(root / "up"), "") << out;
  ASSERT_TRUE(StartOn(kHosts[0], ftpServerUnixMode));
  out = Shell("timeout 120 wget -nv -r -nH --restrict-file-names=nocontrol --no-iri -P " + viaWget.string() +
              " 'ftp://alice:secret@127.0.0.1:" + std::to_string(port) + "/tr%C3%A9e/'");
  EXPECT_EQ(diff(viaWget / "tr\xC3\xA9"
                           "e"),
            "")
      << out;
}

// Names with runs of blanks and trailing blanks, mirrored down and up again by lftp: both
// copies are the same tree, byte for byte. (lftp itself drops the leading blanks of a name
// it reads from a listing; the server keeps them, see the file system's tests.)
TEST_F(Clients, LftpMirrorsNamesWithBlanks) {
  if (cvpeers::FindProgram("lftp").empty()) GTEST_SKIP() << "lftp not installed";
  const fs::path tree = root / "blanks";
  const char* names[] = {"a b  c_9.bin", "a b c_9.bin", "trail ", "two  words/in  here.txt", "both  /x  "};
  int i = 0;
  for (const char* name : names) {
    ++i;
    WriteFile(tree / name, std::string(size_t(i) * 1000, char('a' + i)));
  }
  ASSERT_TRUE(StartOn(kHosts[0]));
  const fs::path down = tmp.path() / "down";
  const std::string lftp = "timeout 120 lftp -u alice,secret -p " + std::to_string(port) +
                           " -e 'set ftp:ssl-allow no; set net:max-retries 1; set cmd:fail-exit yes; ";
  std::string out = Shell(lftp + "mirror /blanks " + down.string() + "; quit' 127.0.0.1");
  EXPECT_EQ(Shell("diff -r " + tree.string() + " " + down.string()), "") << out;
  out = Shell(lftp + "mirror -R " + down.string() + " /up; quit' 127.0.0.1");
  EXPECT_EQ(Shell("diff -r " + tree.string() + " " + (root / "up").string()), "") << out;
}

TEST_F(Clients, OwnClientLibrary) {
  ASSERT_EQ(FtpAttach(nullptr), 1);
  const std::string payload(50000, 'o');
  const fs::path local = tmp.Write("own.bin", payload);
  for (const Host& h : kHosts) {
    if (!StartOn(h)) continue;
    SCOPED_TRACE(h.bind);
    for (uint32_t passive : {1u, 0u}) {
      LibHandle c = FtpConnect(h.bind, port, "alice", "secret", 10, passive, nullptr);
      ASSERT_NE(c, kInvalidLibHandle) << std::hex << FtpGetLastError();
      EXPECT_EQ(FtpStoreFile(c, local.c_str(), "own.bin", 0, 0), 0) << std::hex << FtpGetLastError();
      const fs::path back = tmp.path() / "own.back";
      EXPECT_EQ(FtpRetrieveFile(c, back.c_str(), "own.bin", 0, 0), 0) << std::hex << FtpGetLastError();
      EXPECT_EQ(ReadFile(back), payload);
      char list[1024] = {};
      EXPECT_GT(FtpGetFileList(c, "", 0, list, sizeof list), 0);
      EXPECT_NE(std::string(list).find("own.bin"), std::string::npos) << list;
      FtpDisconnect(c);
    }
  }
  FtpDetach();
}

// 200 clients download at once, every copy byte-exact.
TEST_F(Clients, TwoHundredDownloadsAtOnce) {
  if (cvpeers::FindProgram("curl").empty()) GTEST_SKIP() << "curl not installed";
  std::string payload(1 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char((i * 131) >> 7);
  WriteFile(root / "one.bin", payload);
  ASSERT_TRUE(StartOn(kHosts[0]));
  ASSERT_EQ(FtpServerThrottle(server, 0, 0, kFtpNoChange, kFtpNoChange), 1);
  std::string args = "-Z --parallel-max 200 --parallel-immediate";
  for (int i = 0; i < 200; ++i)
    args += " -o " + (tmp.path() / ("copy" + std::to_string(i))).string() + " " + Url(kHosts[0], "one.bin");
  const std::string out = Shell("timeout 120 curl -sS --user alice:secret --max-time 110 " + args);
  int intact = 0;
  for (int i = 0; i < 200; ++i) intact += ReadFile(tmp.path() / ("copy" + std::to_string(i))) == payload;
  EXPECT_EQ(intact, 200) << out;
}

}  // namespace
