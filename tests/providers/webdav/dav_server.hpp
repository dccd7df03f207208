// SPDX-License-Identifier: Apache-2.0
#pragma once

// A real WebDAV server on a free port of 127.0.0.1, for the WebDAV tests:
// Apache httpd with mod_dav_fs, or lighttpd with mod_webdav (which keeps no
// dead properties: it refuses PROPPATCH). The configuration is written at
// run time into a fresh folder; the server runs in the foreground as a
// child of the test and is stopped with it. Served by both:
//   /dav/     read-write share
//   /ro/      read-only share (reads and PROPFIND only)
//   /auth/    read-write share behind Basic authentication (kUser, kPassword)
//   /small/   read-write share that takes request bodies of up to 1 KiB
//   /full/    read-write share on a 16 KiB tmpfs, when one can be mounted
//   /nomove/  read-write share that refuses MOVE
// Neither serves as root here: the processes run as nobody/nogroup, and
// every served file is made theirs.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace opcfs_test {

// Runs one real server process per object and gives tests two ways to the same files: HTTP through
// url() and iri(), and the local disk through local(), writeFile() and readFile(). The constructor
// works in a fixed order: folders, ownership, users, port, configuration, start, because each step
// relies on what came before. root_, port_ and the written configuration outlive a stop(), so
// stop() followed by start() brings the same server back at the same address. pid_ tells start(),
// stop() and the destructor whether there is a child to deal with.
inline constexpr const char* kUser = "alice";
inline constexpr const char* kPassword = "s3cret-Pa55";

enum class DavKind { Apache, Lighttpd };

// Used in the messages of failed starts, so that a run over both servers shows which one is meant.
inline const char* nameOf(DavKind kind) {
  return kind == DavKind::Apache ? "Apache" : "Lighttpd";
}

class DavServer {
public:
  /// With `tls` (Apache only), also https on tlsPort() with a throwaway
  /// self-signed certificate for 127.0.0.1 (certificateFile()).
  explicit DavServer(DavKind kind = DavKind::Apache, bool tls = false) : kind_(kind), tls_(tls) {
    std::random_device rd;
    const char* base = std::getenv("TMPDIR");
    root_ = std::filesystem::path((base && *base) ? base : "/tmp") /
            ("opcfs-dav-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(root_ / "www");
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::create_directories(root_ / "lock");
    for (const char* share : {"dav", "ro", "auth", "small", "full", "nomove"})
      std::filesystem::create_directories(root_ / "www" / share);
    std::filesystem::permissions(
        root_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                   std::filesystem::perms::others_exec);
    const std::string full = (root_ / "www" / "full").string();
    fullMounted_ = ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=16k,uid=65534,gid=65534") == 0;
    std::ofstream(root_ / "error.log").close();
    giveToServer(root_ / "www");
    giveToServer(root_ / "lock");
    ::chown((root_ / "error.log").c_str(), 65534, 65534);
    writeUsers();
    port_ = freePort();
    if (tls_) {
      tlsPort_ = freePort();
      makeCertificate();
    }
    if (kind_ == DavKind::Apache)
      writeApacheConfig();
    else
      writeLighttpdConfig();
    start();
  }

  ~DavServer() {
    stop();
    // The order matters: the server is stopped before its files go, and the tmpfs is unmounted
    // before the tree is removed, because a mount point cannot be deleted. MNT_DETACH takes the
    // mount out of the tree even while something still uses it.
    if (fullMounted_) ::umount2((root_ / "www" / "full").c_str(), MNT_DETACH);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // A copy would stop the same child and delete the same folder a second time.
  DavServer(const DavServer&) = delete;
  DavServer& operator=(const DavServer&) = delete;

  void start() {
    if (pid_ > 0) return;
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const std::string conf = (root_ / "server.conf").string();
      // mod_ssl logs its own TLS keys there: only the client's count in tests.
      ::unsetenv("SSLKEYLOGFILE");
      if (kind_ == DavKind::Apache)
        ::execl("/usr/sbin/apache2", "apache2", "-DFOREGROUND", "-f", conf.c_str(),
                static_cast<char*>(nullptr));
      else
        ::execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", conf.c_str(),
                static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready when it accepts connections; a server that died says why in its log.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error(std::string(nameOf(kind_)) + " did not start: " + errorLog());
      }
      if (accepts()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw std::runtime_error(std::string(nameOf(kind_)) + " did not come up: " + errorLog());
  }

  void stop() noexcept {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait; only EINTR repeats it. Waiting for the end means the port
    // and files are released before a following start() or the clean-up.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  bool hasFullShare() const { return fullMounted_; }
  DavKind kind() const { return kind_; }
  /// Whether the server stores dead properties (PROPPATCH).
  bool keepsDeadProperties() const { return kind_ == DavKind::Apache; }
  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  /// The server's certificate (PEM), to trust for https.
  std::string certificateFile() const { return (root_ / "cert.pem").string(); }
  /// The Basic users of /auth/ (htpasswd), read by the server on each request.
  std::string usersFile() const { return (root_ / "users").string(); }

  /// "http://127.0.0.1:port/" + rest.
  std::string url(const std::string& rest) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + rest;
  }
  // Widens char by char, so `rest` must be ASCII; other characters have to be percent-encoded by
  // the caller.
  std::u16string iri(const std::string& rest) const {
    const std::string u = url(rest);
    return std::u16string(u.begin(), u.end());
  }

  /// The local path of `rest` below the served folder ("dav/a.txt").
  std::filesystem::path local(const std::string& rest) const { return root_ / "www" / rest; }

  void writeFile(const std::string& rest, const std::string& content) const {
    const auto path = local(rest);
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the file changes owner.
    std::ofstream(path, std::ios::binary) << content;
    // The whole tree is handed over, not just the file, because create_directories may have made
    // several new parents.
    giveToServer(root_ / "www");
  }
  void makeFolder(const std::string& rest) const {
    std::filesystem::create_directories(local(rest));
    giveToServer(root_ / "www");
  }
  std::string readFile(const std::string& rest) const {
    std::ifstream in(local(rest), std::ios::binary);
    // A marker instead of an exception, so a comparison in a test fails with a readable value.
    if (!in) return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool existsLocally(const std::string& rest) const { return std::filesystem::exists(local(rest)); }

  std::string errorLog() const {
    std::ifstream in(root_ / "error.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

private:
  static void giveToServer(const std::filesystem::path& top) {
    ::chown(top.c_str(), 65534, 65534);
    std::error_code ec;
    // Errors end the walk quietly instead of throwing. lchown changes a symbolic link itself, not
    // what it points to.
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      ::lchown(it->path().c_str(), 65534, 65534);
  }

  static int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname() reads back
    // which one. The socket is closed afterwards so that the server can bind the port itself.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A completed TCP connection is enough; no request is sent.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  void makeCertificate() const {
    const std::string r = root_.string();
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                                "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                r + "/key.pem' -out '" + r + "/cert.pem' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed");
  }

  void writeUsers() const {
    const std::string file = (root_ / "users").string();
    // -c creates the file, -b takes the password from the command line and -m stores it as an
    // MD5-based hash. The file lies beside www, not in it, so it is not served.
    const std::string command = std::string("htpasswd -cbm '") + file + "' " + kUser + " '" +
                                kPassword + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("htpasswd failed");
    ::chmod(file.c_str(), 0644);
  }

  void writeApacheConfig() const {
    const std::string r = root_.string();
    const std::string modules = "/usr/lib/apache2/modules/";
    std::ostringstream c;
    c << "ServerRoot " << r << "\n"
      << "ServerName 127.0.0.1\n"
      << "PidFile " << r << "/run/httpd.pid\n"
      << "DefaultRuntimeDir " << r << "/run\n"
      << "ErrorLog " << r << "/error.log\n"
      << "LogLevel warn\n"
      << "Listen 127.0.0.1:" << port_ << "\n"
      << "User nobody\nGroup nogroup\n"
      << "Timeout 20\nKeepAlive On\n";
    for (const char* m : {"mpm_event", "authz_core", "authn_core", "authn_file", "auth_basic",
                          "authz_user", "dav", "dav_fs"})
      c << "LoadModule " << m << "_module " << modules << "mod_" << m << ".so\n";
    if (tls_)
      c << "LoadModule ssl_module " << modules << "mod_ssl.so\n"
        << "Listen 127.0.0.1:" << tlsPort_ << " https\n"
        << "<VirtualHost 127.0.0.1:" << tlsPort_ << ">\n  SSLEngine on\n"
        << "  SSLCertificateFile " << r << "/cert.pem\n"
        << "  SSLCertificateKeyFile " << r << "/key.pem\n</VirtualHost>\n";
    c << "DavLockDB " << r << "/lock/DavLock\n"
      << "DocumentRoot " << r << "/www\n"
      << "<Directory " << r << "/www>\n  Require all denied\n</Directory>\n"
      << "<Directory " << r << "/www/dav>\n  Dav On\n  Require all granted\n</Directory>\n"
      << "<Directory " << r << "/www/full>\n  Dav On\n  Require all granted\n</Directory>\n"
      << "<Directory " << r
      << "/www/ro>\n  Dav On\n  Require method GET HEAD OPTIONS PROPFIND\n</Directory>\n"
      << "<Directory " << r
      << "/www/small>\n  Dav On\n  LimitRequestBody 1024\n  Require all granted\n</Directory>\n"
      << "<Directory " << r << "/www/nomove>\n  Dav On\n  <RequireAll>\n"
      << "    Require all granted\n    Require not method MOVE\n  </RequireAll>\n</Directory>\n"
      << "<Directory " << r << "/www/auth>\n  Dav On\n  AuthType Basic\n  AuthName share\n"
      << "  AuthBasicProvider file\n  AuthUserFile " << r
      << "/users\n  Require valid-user\n</Directory>\n";
    std::ofstream(root_ / "server.conf") << c.str();
  }

  void writeLighttpdConfig() const {
    const std::string r = root_.string();
    const auto share = [](const std::string& name) {
      return "$HTTP[\"url\"] =~ \"^/" + name + "($|/)\" {\n  webdav.activate = \"enable\"\n";
    };
    std::ostringstream c;
    c << "server.document-root = \"" << r << "/www\"\n"
      << "server.bind = \"127.0.0.1\"\nserver.port = " << port_ << "\n"
      << "server.username = \"nobody\"\nserver.groupname = \"nogroup\"\n"
      << "server.errorlog = \"" << r << "/error.log\"\n"
      << "server.max-keep-alive-idle = 20\n"
      // Its stat cache would serve a file changed within the last second
      // with its old length and content.
      << "server.stat-cache-engine = \"disable\"\n"
      << "server.modules = (\"mod_access\", \"mod_auth\", \"mod_authn_file\", \"mod_webdav\")\n"
      << "$HTTP[\"url\"] !~ \"^/(dav|full|ro|small|nomove|auth)($|/)\" {\n"
      << "  url.access-deny = (\"\")\n}\n"
      << share("dav") << "}\n"
      << share("full") << "}\n"
      << share("ro") << "  webdav.is-readonly = \"enable\"\n}\n"
      << share("small") << "  server.max-request-size = 1\n}\n"
      << share("nomove") << "  $HTTP[\"request-method\"] == \"MOVE\" {\n"
      << "    url.access-deny = (\"\")\n  }\n}\n"
      << share("auth") << "  auth.backend = \"htpasswd\"\n"
      << "  auth.backend.htpasswd.userfile = \"" << r << "/users\"\n"
      << "  auth.require = (\"\" => (\"method\" => \"basic\", \"realm\" => \"share\",\n"
      << "                           \"require\" => \"valid-user\"))\n}\n";
    std::ofstream(root_ / "server.conf") << c.str();
  }

  DavKind kind_;
  bool tls_ = false;
  std::filesystem::path root_;
  int port_ = 0;
  int tlsPort_ = 0;
  // Above 0 only while a child exists that has not been reaped.
  pid_t pid_ = -1;
  bool fullMounted_ = false;
};

} // namespace opcfs_test
