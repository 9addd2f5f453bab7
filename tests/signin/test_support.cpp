#include "test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <thread>

namespace zelvik::test {

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

FakeBrowser& FakeBrowser::get() {
  static FakeBrowser* b = new FakeBrowser();
  return *b;
}

FakeBrowser::FakeBrowser() {
  fs::path data = root_ / "data";
  fs::path config = root_ / "config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  fs::create_directories(root_ / "data-dirs");
  fs::create_directories(root_ / "config-dirs");
  fs::create_directories(root_ / "home");
  const std::string d = shell_quote(root_.path().string());
  write_text(script(),
             "#!/bin/sh\n"
             "# Plays the user's browser for the tests.\n"
             "dir=" +
                 d +
                 "\n"
                 "printf '%s\\n' \"$1\" >> \"$dir/opened.txt\"\n"
                 "target=$(curl -s --noproxy '*' --max-time 20 --cacert \"$dir/ca.pem\" "
                 "-o /dev/null -w '%{redirect_url}' \"$1\")\n"
                 "if [ -n \"$target\" ]; then\n"
                 "  curl -s --noproxy '*' --max-time 20 -o \"$dir/page.html\" -w '%{http_code}' "
                 "\"$target\" > \"$dir/status.txt\"\n"
                 "fi\n"
                 "touch \"$dir/done\"\n");
  set_broken(false);
  write_text(
      data / "applications" / "zelvik-test-browser.desktop",
      "[Desktop Entry]\nType=Application\nName=Zelvik test browser\nExec=" + script().string() +
          " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nTerminal=false\n");
  write_text(config / "mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=zelvik-test-browser.desktop\n"
             "x-scheme-handler/http=zelvik-test-browser.desktop\n");
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_DATA_DIRS", (root_ / "data-dirs").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root_ / "config-dirs").c_str(), 1);
  setenv("HOME", (root_ / "home").c_str(), 1);
  unsetenv("XDG_CURRENT_DESKTOP");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void FakeBrowser::set_broken(bool broken) { chmod(script().c_str(), broken ? 0600 : 0700); }

bool FakeBrowser::wait_done(std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::exists(root_ / "done")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> FakeBrowser::opened() const {
  std::vector<std::string> lines;
  std::istringstream in(read_text(opened_log()));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace zelvik::test
