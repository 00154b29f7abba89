/*
 * Starts server programs as child processes, waits for them to come up, measures their CPU time
 * and stops them. The caller normally makes a scratch folder, picks a port, writes the gateway's
 * data root and then constructs a Server, which forks and execs. The child's pid and log path tie
 * the rest together: both waiting methods watch for the child's exit while polling, and put the
 * log's text into the exception they throw.
 */
#include "bench/gateway/servers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "proto/Corvane-eDoklady-CZ.grpc.pb.h"

extern char** environ;

namespace gateway_bench {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Cuts at the first equals sign, so "A=b=c" gives "A"; an entry without one is returned whole.
std::string Name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/gateway-bench-XXXXXX";
  // mkdtemp overwrites the six X's in place, so the buffer must be writable and holds the real
  // folder name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failed deletion there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Server::Server(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& log_path)
    : log_path_(log_path) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string name = Name(*e);
    if (name == "INVOCATION_ID") continue;
    bool replaced = false;
    for (const std::string& own : env) replaced = replaced || Name(own) == name;
    if (!replaced) entries.emplace_back(*e);
  }
  entries.insert(entries.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  // The pointers are taken only after the last insertion, because growing the vector would move
  // the strings and leave them dangling.
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Set up before fork: the child only makes system calls until it runs the program.
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) throw std::runtime_error("open " + log_path + ": " + std::strerror(errno));
  pid_ = fork();
  if (pid_ == 0) {
    // The server ends with this program, also when it is interrupted.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The duplicates do not inherit O_CLOEXEC, so they survive execve while log_fd itself closes.
    // Both share one file offset, so output and errors do not overwrite each other.
    dup2(log_fd, STDOUT_FILENO);
    dup2(log_fd, STDERR_FILENO);
    // No PATH search takes place, so argv[0] must be a path to the program. execve returns only on
    // failure.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Saved first, since close may change errno before fork's failure is reported.
  const int err = errno;
  close(log_fd);
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(err));
}

Server::~Server() {
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    // WNOHANG returns 0 while the child still runs, so this polls 100 times, 100 ms apart, and
    // reaps the child once it has ended.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

void Server::WaitReady(int port) const {
  auto stub = Info::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
    grpc::ClientContext ctx;
    // Without this a call would fail at once while nothing listens yet. The 500 ms deadline brings
    // the loop back regularly to check whether the child has exited.
    ctx.set_wait_for_ready(true);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    StatusResponse resp;
    if (stub->GetStatus(&ctx, Empty(), &resp).ok()) return;
  }
  throw std::runtime_error("the server on port " + std::to_string(port) +
                           " did not come up; its log:\n" + ReadAll(log_path_));
}

double Server::CpuSeconds() const {
  // Fields 14 and 15 of /proc/PID/stat, after the parenthesised program name.
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may itself contain spaces and parentheses, so the last one marks its end. Two
  // characters further on, field 3 begins.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string skip;
  // Skips the eleven fields 3 to 13, leaving the stream at field 14.
  for (int field = 3; field < 14; ++field) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  // The fields count clock ticks: at 100 ticks per second, 250 user and 50 system give 3 seconds.
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds() {
  rusage usage{};
  // RUSAGE_SELF leaves out child processes, so the servers' time is not mixed in.
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string Server::WaitForLog(const std::string& text) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Read anew from the start each round, so text that arrived in several writes is still found.
    std::string log = ReadAll(log_path_);
    if (log.find(text) != std::string::npos) return log;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("\"" + text + "\" did not come; the log:\n" + ReadAll(log_path_));
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0, which lets the kernel choose a port; getsockname then reads back which
  // one.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
  }
  close(fd);
  return ntohs(a.sin_port);
}

std::string PrepareGatewayRoot(const std::string& root, const std::string& source_dir, int port,
                               const std::string& common_name, const std::string& extra_config) {
  namespace fs = std::filesystem;
  const fs::path data = fs::path(root) / "Velmor" / "Corvane-eDoklady-CZ";
  fs::create_directories(data);
  fs::create_directories(fs::path(root) / "Velmor" / "log");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // function returns. The strings go in unescaped and must already be valid inside JSON.
  std::ofstream(data / "config.json")
      << "{\"grpcServerAddress\": \"127.0.0.1\", \"grpcServerPort\": " << port
      << ", \"eDoklady\": {\"certificateCommonName\": \"" << common_name
      << "\", \"virtualServicePrefix\": \"Corvane-\"}" << extra_config << "}\n";
  // The specimen pictures and the value-translation tables, as the run script installs them.
  for (const auto& f : fs::directory_iterator(fs::path(source_dir) / "Corvane-eDoklady-CZ/data")) {
    const std::string ext = f.path().extension();
    // copy_file throws when the target exists, so preparing the same root again fails at the first
    // file already copied.
    if (ext == ".png" || ext == ".json") fs::copy_file(f.path(), data / f.path().filename());
  }
  return data;
}

}  // namespace gateway_bench
