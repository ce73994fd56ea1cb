// oxa::https_post against real local HTTPS servers. libcurl keeps using the
// system's CA bundle; the test trusts its own CA by running in a private
// mount namespace in which the bundle file is replaced by the test CA.
//
//   this process (private mount ns) --TLS--> python3 http.server on 127.0.0.1
//       good:    certificate for IP 127.0.0.1 from the test CA
//       badhost: certificate for DNS other.example from the test CA
//       rogue:   self-signed certificate for IP 127.0.0.1
//   plus in-process listeners: a silent one (never answers) and a plain one
//   (must never see a connection).
#include "engine/util/https_post.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Serves one port per certificate name, chosen by the system, and reports them in argument order
// on the READY line that StartServer parses. The path picks the answer: /redirect a 302 with no
// body, /fail a 500, /size/N a body of N bytes, and other paths an echo of the request.
constexpr char kServerScript[] = R"PY(
import http.server, os, ssl, sys, threading

class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        if self.path == '/redirect':
            self.send_response(302)
            self.send_header('Location', '/ok')
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        if self.path == '/fail':
            code, out = 500, b'{"error":"server side"}'
        elif self.path.startswith('/size/'):
            code, out = 200, b'x' * int(self.path[6:])
        else:
            code, out = 200, b'echo:' + body
        self.send_response(code)
        self.send_header('Content-Length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass

ports = []
for name in sys.argv[1:]:
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(name + '.pem', name + '.key')
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    ports.append(str(server.server_address[1]))
print('READY ' + ' '.join(ports), flush=True)
# Bounded life: ends when the test closes stdin, and after two minutes anyway.
timer = threading.Timer(120, lambda: os._exit(0))
timer.daemon = True
timer.start()
sys.stdin.read()
os._exit(0)
)PY";

// The log is overwritten by each command. MakeCertificates stops at the first failure, so what
// remains is the output of the command that failed.
bool Run(const std::string& command) { return std::system((command + " >openssl.log 2>&1").c_str()) == 0; }

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Test CA, two certificates from it and one self-signed, into the working
// directory.
bool MakeCertificates() {
  // The keys are left unencrypted, so the server can load them without a passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // The CA and key usage extensions mark this certificate as one that may sign others; the chain
  // checks for the two leaves depend on it.
  if (!Run("openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=oxa-test-ca"
           " -addext basicConstraints=critical,CA:TRUE"
           " -addext keyUsage=critical,keyCertSign,cRLSign"))
    return false;
  struct Leaf {
    const char* name;
    const char* san;
  } leaves[] = {{"good", "IP:127.0.0.1"}, {"badhost", "DNS:other.example"}};
  for (const Leaf& leaf : leaves) {
    std::string name = leaf.name;
    // The match against the URL's host rests on this subjectAltName, since the subject is just
    // "good" or "badhost". It goes through an extension file because the signing step below does
    // not take extensions over from the request by default.
    WriteFile(name + ".ext", std::string("subjectAltName=") + leaf.san +
                                 "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    if (!Run("openssl req" + ec + "-keyout " + name + ".key -out " + name +
             ".csr -subj /CN=" + name) ||
        !Run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial"
             " -days 2 -out " + name + ".pem -extfile " + name + ".ext"))
      return false;
  }
  // Carries the correct address, so the unknown issuer is the one thing left for the client to
  // object to.
  return Run("openssl req -x509" + ec + "-keyout rogue.key -out rogue.pem -days 2"
             " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1");
}

std::string CurlCaBundle() {
  CURL* h = curl_easy_init();
  char* path = nullptr;
  std::string bundle;
  // The path may be null even when the query succeeds, and it is copied before the handle is
  // released. An empty result means no bundle is known, and the suite is skipped.
  if (h && curl_easy_getinfo(h, CURLINFO_CAINFO, &path) == CURLE_OK && path) bundle = path;
  if (h) curl_easy_cleanup(h);
  return bundle;
}

int Listen(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and PortOf has to ask for it. Callers do not
  // accept connections; the kernel still completes handshakes and queues them.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, backlog) != 0)
    return -1;
  return fd;
}

int PortOf(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

class HttpsPostTest : public ::testing::Test {
 protected:
  // Runs once for the suite. Missing privileges or a missing bundle path go to skip_reason_, while
  // a step that should have worked goes to setup_error_; SetUp turns these into a skip or a
  // failure for each test. The order matters: private mounts come before any mounting, and the
  // certificates must exist before the bundle is replaced and the server started.
  static void SetUpTestSuite() {
    // Loopback only: no proxy from the environment may carry these requests.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
    if (::unshare(CLONE_NEWNS) != 0) {
      skip_reason_ = std::string("no private mount namespace (unshare: ") +
                     std::strerror(errno) + "); run as root to test https_post";
      return;
    }
    // Nothing mounted below may reach the host's namespace.
    setup_error_.clear();
    // A new mount namespace keeps the sharing mode of the mounts it copies, so mounts under a
    // shared root would still spread to the host. The recursive flag covers the mounts below the
    // root too.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      setup_error_ = std::string("making mounts private: ") + std::strerror(errno);
      return;
    }
    if (!MakeCertificates()) {
      setup_error_ = "openssl could not make the test certificates (see openssl.log)";
      return;
    }
    std::string bundle = CurlCaBundle();
    if (bundle.empty()) {
      skip_reason_ = "libcurl reports no CA bundle file";
      return;
    }
    char cwd[1024];
    std::string ca = std::string(::getcwd(cwd, sizeof(cwd))) + "/ca.pem";
    struct stat st;
    // A file can be bind-mounted over an existing file only. When the bundle is absent, its
    // directory gets a private tmpfs and a copy of the CA instead. That hides whatever else the
    // directory held, but just inside this namespace.
    if (::stat(bundle.c_str(), &st) != 0) {
      // No bundle on this machine: put one in place on a private tmpfs.
      std::string dir = bundle.substr(0, bundle.rfind('/'));
      if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) != 0) {
        skip_reason_ = "cannot provide " + bundle + ": " + std::strerror(errno);
        return;
      }
      std::ifstream in(ca);
      std::ofstream(bundle) << in.rdbuf();
    } else if (::mount(ca.c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      setup_error_ = "bind-mounting the test CA over " + bundle + ": " + std::strerror(errno);
      return;
    }
    StartServer();
  }

  static void StartServer() {
    WriteFile("server.py", kServerScript);
    int out[2], in[2];
    // Close-on-exec keeps the child from inheriting the write end of its own input pipe; with it,
    // the server would not see end of input when the test closes its side. The copies made by dup2
    // lose the flag and survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
      setup_error_ = "pipe";
      return;
    }
    server_pid_ = ::fork();
    if (server_pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // If the exec fails, the child exits and its end of the pipe closes, so the reader below
      // sees end of file at once and need not wait out the deadline.
      const char* python = ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
      ::execlp(python, python, "server.py", "good", "badhost", "rogue", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Kept open for the whole suite, because closing it is what tells the server to quit.
    server_stdin_ = in[1];
    // Wait for the READY line, with a deadline.
    std::string text;
    // One deadline covers the whole line. The time left is worked out again on each pass, so
    // output arriving in small pieces cannot extend the wait beyond 30 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (text.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[256];
      ssize_t n = ::read(out[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    std::istringstream line(text);
    std::string word;
    // The ports come in the order of the names given to the script. The rogue port is last, so a
    // nonzero value there means that the earlier ones were read as well.
    line >> word >> good_port_ >> badhost_port_ >> rogue_port_;
    if (word != "READY" || rogue_port_ == 0) setup_error_ = "HTTPS server did not start: " + text;
  }

  static void TearDownTestSuite() {
    if (server_pid_ > 0) {
      ::close(server_stdin_);  // the server exits when its input ends
      int status;
      // A result of 0 means that the server is still running, so it is terminated and then waited
      // for. If it has already exited, this call has reaped it.
      if (::waitpid(server_pid_, &status, WNOHANG) == 0) {
        ::kill(server_pid_, SIGTERM);
        ::waitpid(server_pid_, &status, 0);
      }
    }
  }

  void SetUp() override {
    // Comes first because an early skip leaves setup_error_ at its initial text, which would
    // otherwise be reported as a failure.
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  static std::string Url(int port, const char* path, const char* host = "127.0.0.1") {
    return std::string("https://") + host + ":" + std::to_string(port) + path;
  }

  static inline std::string skip_reason_;
  // Starts non-empty, so tests cannot pass as set up until SetUpTestSuite has cleared it.
  static inline std::string setup_error_ = "not set up";
  static inline pid_t server_pid_ = -1;
  static inline int server_stdin_ = -1;
  static inline int good_port_ = 0;
  static inline int badhost_port_ = 0;
  static inline int rogue_port_ = 0;
};

TEST_F(HttpsPostTest, VerifiedServerAnswersWithItsBody) {
  // The old content must be replaced; an implementation that appended would return
  // "staleecho:...".
  std::string response = "stale";
  EXPECT_EQ(oxa::https_post(Url(good_port_, "/ok"), R"({"email":"a@b"})", &response), 0);
  EXPECT_EQ(response, R"(echo:{"email":"a@b"})");
}

TEST_F(HttpsPostTest, ServerErrorStillPassesTheBodyOn) {
  std::string response;
  // The return value tells whether an answer was received, not which HTTP status it had: a 500
  // gives 0 with its body.
  EXPECT_EQ(oxa::https_post(Url(good_port_, "/fail"), "{}", &response), 0);
  EXPECT_EQ(response, R"({"error":"server side"})");
}

TEST_F(HttpsPostTest, ResponsesUpToTheCapPassAndLongerOnesFail) {
  // The cap is inclusive: exactly cap bytes pass and one more fails.
  const size_t cap = oxa::kHttpsMaxResponseBytes;
  std::string response;
  EXPECT_EQ(oxa::https_post(Url(good_port_, ("/size/" + std::to_string(cap)).c_str()), "{}",
                            &response),
            0);
  EXPECT_EQ(response.size(), cap);
  EXPECT_EQ(oxa::https_post(Url(good_port_, ("/size/" + std::to_string(cap + 1)).c_str()), "{}",
                            &response),
            -1);
  // The string still held cap bytes from the first request, so an empty one shows that failure
  // clears it and keeps no partial body.
  EXPECT_EQ(response, "");
}

TEST_F(HttpsPostTest, RedirectsAreNotFollowed) {
  std::string response;
  EXPECT_EQ(oxa::https_post(Url(good_port_, "/redirect"), "{}", &response), 0);
  // The 302 has an empty body, while following it to /ok would have produced one starting with
  // "echo:". The empty string is thus the proof, and the redirect itself counts as success.
  EXPECT_EQ(response, "");
}

TEST_F(HttpsPostTest, UnverifiableServersFail) {
  // Each case breaks one condition. The rogue server has the right address but an unknown issuer,
  // and badhost has a trusted issuer but another name. The last is the server that passes
  // elsewhere, reached as localhost, which its certificate does not list.
  struct Case {
    const char* what;
    std::string url;
  } cases[] = {
      {"unknown CA", Url(rogue_port_, "/ok")},
      {"wrong host name", Url(badhost_port_, "/ok")},
      {"name not in the certificate", Url(good_port_, "/ok", "localhost")},
  };
  for (const Case& c : cases) {
    std::string response;
    EXPECT_EQ(oxa::https_post(c.url, "{\"pin_hash\":\"x\"}", &response), -1) << c.what;
    EXPECT_EQ(response, "") << c.what;
  }
}

TEST_F(HttpsPostTest, PlainHttpIsRefusedBeforeAnyConnection) {
  int listener = Listen(4);
  ASSERT_GE(listener, 0);
  std::string response;
  EXPECT_EQ(oxa::https_post("http://127.0.0.1:" + std::to_string(PortOf(listener)) + "/ok",
                            "{\"pin_hash\":\"x\"}", &response),
            -1);
  // Nothing connected to the plain listener.
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  // A connection would wait in the listen queue although nobody accepts it. In non-blocking mode,
  // -1 with EAGAIN means that the queue is empty, whereas a blocking accept would hang here.
  EXPECT_EQ(::accept(listener, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}

TEST_F(HttpsPostTest, SilentServerFailsWithinTheTotalBound) {
  // The kernel completes the TCP handshake; nobody ever answers the TLS hello.
  int listener = Listen(4);
  ASSERT_GE(listener, 0);
  std::string response;
  auto start = std::chrono::steady_clock::now();
  // The last argument limits the whole request to 1500 ms.
  EXPECT_EQ(oxa::https_post(Url(PortOf(listener), "/ok"), "{}", &response, 1500), -1);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound, with 100 ms of slack, shows that the request really waited and did not fail
  // at once for another reason. The upper one shows that the total limit ended it before the
  // separate connect timeout could.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
  EXPECT_LT(elapsed, std::chrono::milliseconds(oxa::kHttpsConnectTimeoutMs));
  ::close(listener);
}

}  // namespace
