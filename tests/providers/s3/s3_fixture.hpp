// SPDX-License-Identifier: Apache-2.0
#pragma once

// One single-node Ceph cluster with the RADOS Gateway per test program
// (a global environment, started by ceph-cluster.sh in a private folder), a
// fresh bucket per test, a virtual back-end whose storage system serves
// "s3" through the provider, and `curl --aws-sigv4` as the independent
// client that cross-checks what the provider stores.

#include <opc/file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>
#include <zorvan/storage/s3.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifndef OPCFS_CEPH_CLUSTER_SCRIPT
#error "the build names the cluster script"
#endif

namespace opcfs_test {

namespace vfs = zorvan::storage::vfs;
namespace provider = zorvan::storage::provider;

inline std::u16string widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

/// Runs `command` through the shell; its standard output, and its exit
/// status in `status`.
inline std::string runShell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  const int rc = ::pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

/// The cluster of the test program.
class CephCluster : public ::testing::Environment {
public:
  void SetUp() override {
    for (const char* tool : {"ceph-mon", "ceph-osd", "radosgw", "radosgw-admin"}) {
      int status = 0;
      runShell(std::string("command -v ") + tool + " >/dev/null 2>&1", &status);
      if (status != 0) {
        skipReason_ = std::string("Ceph is not installed (") + tool +
                      "; apt-get install ceph-mon ceph-osd radosgw)";
        return;
      }
    }
    // Short: the daemons' admin sockets live below it.
    char folder[] = "/tmp/ocs-XXXXXX";
    if (!::mkdtemp(folder)) {
      skipReason_ = "no temporary folder for the cluster";
      return;
    }
    dir_ = folder;
    int status = 0;
    const std::string out = runShell("OPCFS_CEPH_OWNER_PID=" + std::to_string(::getpid()) + " " +
                                         script("start") + " 2>" + dir_ + "/start.err",
                                     &status);
    if (status != 0) {
      started_ = true; // what did start is stopped
      failure_ = "the Ceph cluster did not start: " + runShell("cat " + dir_ + "/start.err");
      return;
    }
    started_ = true;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
      if (name == "port") endpoint_ = "http://127.0.0.1:" + value;
      if (name == "access") access_ = value;
      if (name == "secret") secret_ = value;
    }
  }

  void TearDown() override {
    // Removes the folder too.
    if (started_) runShell(script("stop") + " >/dev/null 2>&1");
  }

  std::string script(const char* command) const {
    return std::string("'") + OPCFS_CEPH_CLUSTER_SCRIPT + "' " + command + " '" + dir_ + "'";
  }
  /// Stops the gateway alone, and starts it again on the same port.
  void stopGateway() const { runShell(script("kill-gateway") + " >/dev/null 2>&1"); }
  bool startGateway() const {
    int status = 0;
    runShell(script("start-gateway") + " >/dev/null 2>&1", &status);
    return status == 0;
  }

  /// Runs radosgw-admin on the cluster; its exit status.
  int admin(const std::string& args) const {
    int status = 0;
    runShell("timeout 30 radosgw-admin -c '" + dir_ + "/ceph.conf' " + args + " >/dev/null 2>&1",
             &status);
    return status;
  }

  /// The cluster's configuration, for radosgw-admin run by a test itself.
  std::string configFile() const { return dir_ + "/ceph.conf"; }
  const std::string& skipReason() const { return skipReason_; }
  const std::string& failure() const { return failure_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& accessKey() const { return access_; }
  const std::string& secretKey() const { return secret_; }

private:
  std::string dir_, skipReason_, failure_, endpoint_, access_, secret_;
  bool started_ = false;
};

/// The whole content of `path` read through `ops`; "<no stream>" when it
/// cannot be opened.
inline std::string readAll(opc::FileSystemOps& ops, const std::u16string& path) {
  auto in = ops.createInputStream(path, std::ios_base::in | std::ios_base::binary);
  if (!in) return "<no stream>";
  std::ostringstream out;
  out << in->rdbuf();
  return out.str();
}

inline CephCluster* cluster() {
  static CephCluster* instance =
      static_cast<CephCluster*>(::testing::AddGlobalTestEnvironment(new CephCluster));
  return instance;
}

// Registered before the tests run, once per program.
inline CephCluster* const kClusterRegistered = cluster();

/// A fresh bucket per test and a virtual back-end on it.
class S3Test : public ::testing::Test {
protected:
  void SetUp() override {
    if (!cluster()->skipReason().empty()) GTEST_SKIP() << cluster()->skipReason();
    ASSERT_TRUE(cluster()->failure().empty()) << cluster()->failure();
    std::random_device rd;
    bucket_ = "t" + std::to_string(rd()) + std::to_string(rd() % 1000);
    int status = 0;
    curl("-X PUT '" + url("") + "'", &status);
    ASSERT_EQ(status, 0);
    provider::registerS3(storage_, settings());
  }

  virtual provider::S3Settings settings() const {
    provider::S3Settings s;
    s.endpoint = cluster()->endpoint();
    s.accessKey = cluster()->accessKey();
    s.secretKey = cluster()->secretKey();
    s.partSizeBytes = std::size_t{5} << 20;
    s.connectTimeoutMs = 2000;
    s.stallTimeoutMs = 5000;
    return s;
  }

  /// IRI of `key` (already escaped as an IRI path) in the test's bucket.
  std::u16string iri(const std::string& escapedKey = "") const {
    return widen("s3://" + bucket_ + (escapedKey.empty() ? "" : "/" + escapedKey));
  }
  /// URL of `escapedKey` for curl.
  std::string url(const std::string& escapedKey) const {
    return cluster()->endpoint() + "/" + bucket_ + "/" + escapedKey;
  }

  /// `curl --aws-sigv4` with the test keys and `args`; its output. Fails
  /// (status) on an HTTP error.
  static std::string curl(const std::string& args, int* status = nullptr) {
    return runShell("curl -sS -f --aws-sigv4 aws:amz:us-east-1:s3 -u '" + cluster()->accessKey() +
                        ":" + cluster()->secretKey() +
                        "' -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' " + args + " 2>/dev/null",
                    status);
  }
  /// The object's content through curl; `found` false on an HTTP error.
  std::string get(const std::string& escapedKey, bool* found = nullptr) const {
    int status = 0;
    std::string body = curl("'" + url(escapedKey) + "'", &status);
    if (found) *found = status == 0;
    return body;
  }
  void put(const std::string& escapedKey, const std::string& content) const {
    upload("-T ", content, url(escapedKey), escapedKey);
  }
  /// Sends `content` to `target` through curl from a scratch file:
  /// `bodyOption` names the file (it stands right before the file's
  /// quoted name). Fails the test, naming `label`, on an HTTP error.
  static void upload(const std::string& bodyOption, const std::string& content,
                     const std::string& target, const std::string& label) {
    char name[] = "/tmp/ocs-body-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::ofstream(name, std::ios::binary) << content;
    int status = 0;
    curl(bodyOption + "'" + std::string(name) + "' '" + target + "'", &status);
    std::remove(name);
    ASSERT_EQ(status, 0) << label;
  }
  /// Every key of the bucket (ListObjectsV2 through curl, one page).
  std::vector<std::string> keys() const {
    const std::string xml = curl("'" + url("") + "?list-type=2'");
    std::vector<std::string> out;
    for (std::size_t at = 0; (at = xml.find("<Key>", at)) != std::string::npos;) {
      at += 5;
      out.push_back(xml.substr(at, xml.find("</Key>", at) - at));
    }
    return out;
  }
  /// Multipart uploads still open in the bucket.
  std::size_t openUploads() const {
    const std::string xml = curl("'" + url("") + "?uploads='");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = xml.find("<UploadId>", at)) != std::string::npos; ++at)
      ++n;
    return n;
  }

  std::string bucket_;
  vfs::StorageSystemReference storage_;
  opc::VirtualFileSystemOps ops_{storage_};
};

} // namespace opcfs_test
