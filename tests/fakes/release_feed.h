#pragma once

// The release feed of the self-update tests: release_feed.py serving HTTPS on 127.0.0.1 with a
// certificate from a CA made for this run by `openssl`, which this process trusts through
// SSL_CERT_FILE (children started afterwards inherit it). Releases are real .tar.gz archives
// made by `tar`, holding a top folder with a `rovedizi` script that prints a version line.

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process/blocking_child.h"
#include "tests/fakes/test_certificates.h"
#include "util/hex.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::tests {

class ReleaseFeed {
 public:
  ReleaseFeed() {
    std::filesystem::create_directories(dir_ / "root" / "feed");
    make_certificates();
    ::setenv("SSL_CERT_FILE", ca_file().c_str(), 1);
    process::ChildCommand command("python3");
    command.args = {
        (std::filesystem::path(ROVEDIZI_SOURCE_DIR) / "tests" / "fakes" / "release_feed.py")
            .string(),
        "--root",
        (dir_ / "root").string(),
        "--cert",
        (dir_ / "server.pem").string(),
        "--key",
        (dir_ / "server.key").string()};
    command.new_process_group = true;
    auto child = process::BlockingChild::start(std::move(command));
    if (!child) throw std::runtime_error("release feed did not start");
    server_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const std::string out = server_->output(process::BlockingChild::Stream::Stdout);
      if (auto nl = out.find('\n'); nl != std::string::npos) {
        std::istringstream line(out.substr(0, nl));
        std::string https, http;
        line >> https >> http;
        https_port_ = std::stoi(https.substr(6));
        http_port_ = std::stoi(http.substr(5));
        break;
      }
      if (server_->exit_status() || std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("release feed failed: " +
                                 server_->output(process::BlockingChild::Stream::Stderr));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ReleaseFeed(const ReleaseFeed&) = delete;
  ReleaseFeed& operator=(const ReleaseFeed&) = delete;
  ~ReleaseFeed() {
    if (server_) {
      server_->kill_group();
      server_->reap();
    }
  }

  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(https_port_); }
  std::string plain_origin() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  // The feed: the files written with `write` lie under it.
  std::string url() const { return origin() + "/feed"; }
  std::filesystem::path feed_dir() const { return dir_ / "root" / "feed"; }

  void write(const std::string& name, const std::string& content) const {
    std::ofstream(feed_dir() / name, std::ios::binary | std::ios::trunc) << content;
  }
  void remove(const std::string& name) const { std::filesystem::remove(feed_dir() / name); }

  // Builds `archive` in the feed: a top folder holding a `rovedizi` script that prints
  // `printed` (and exits with `exit_code`); its SHA-256 in lower-case hex.
  std::string add_release(const std::string& archive, const std::string& printed, int exit_code = 0,
                          bool top_folder = true) const {
    const auto work = dir_ / ("build-" + std::to_string(counter_++));
    const auto top = top_folder ? work / "release" : work;
    std::filesystem::create_directories(top);
    {
      std::ofstream script(top / "rovedizi");
      script << "#!/bin/sh\necho '" << printed << "'\nexit " << exit_code << "\n";
    }
    std::filesystem::permissions(top / "rovedizi", std::filesystem::perms::owner_all);
    run({"tar", "-czf", (feed_dir() / archive).string(), "-C", work.string(),
         top_folder ? "release" : "rovedizi"});
    return sha256_of(feed_dir() / archive);
  }

  void write_manifest(const std::string& version, const std::string& archive,
                      const std::optional<std::string>& sha256) const {
    std::string files =
        sha256 ? R"({")" + archive + R"(": {"sha256": ")" + *sha256 + R"("}})" : R"({})";
    write("manifest.json", R"({"version": ")" + version + R"(", "files": )" + files + "}");
  }

  // The paths requested so far, in order.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::ifstream log(dir_ / "root" / "requests.log");
    for (std::string line; std::getline(log, line);) out.push_back(line);
    return out;
  }

  static std::string sha256_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    const std::string bytes = content.str();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    return util::to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
  }

 private:
  // Runs a program to its end; throws when it cannot start or fails.
  static void run(std::vector<std::string> argv) {
    process::ChildCommand command(argv.front());
    command.args.assign(argv.begin() + 1, argv.end());
    auto child = process::BlockingChild::start(std::move(command));
    if (!child) throw std::runtime_error("could not start " + argv.front());
    const int status = child->reap();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error(argv.front() +
                               " failed: " + child->output(process::BlockingChild::Stream::Stderr));
  }
  // ca.pem, server.pem and server.key for 127.0.0.1, made as the Python fakes make theirs.
  void make_certificates() const {
    run(test_certificates_command(dir_, "127.0.0.1", {"IP:127.0.0.1"}));
  }

  util::testing::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path();
  std::optional<process::BlockingChild> server_;
  int https_port_ = 0;
  int http_port_ = 0;
  mutable int counter_ = 0;
};

}  // namespace rovedizi::tests
