/*
 * Runs the platform's firewall commands to switch the firewall on or off, and turns its status
 * output into a printed on/off verdict. Switching runs the open or close argv and turns a run
 * failure or a nonzero exit into an error. Reading runs the status argv and passes the captured
 * output to the netsh or ufw reader, chosen by the platform's output kind. Both readers end in
 * Verdict, which prints one verdict line and returns whether the firewall is on.
 */
#include "fire/firewall.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "platform/firewall.h"
#include "platform/host.h"

namespace divi::fire {
namespace {

// A run failure passes the RunProgram error through unchanged; exit status 2 becomes the error
// "exit status 2".
Status Switch(const std::vector<std::string>& argv) {
  auto r = platform::RunProgram(argv);
  if (!r) return r.error();
  if (r->exit_status != 0) return Errorf("exit status {}", r->exit_status);
  return {};
}

// The verdict line after the status text.
bool Verdict(bool on, bool off, std::ostream& out) {
  // An on reading wins: when both words are found, as with one profile on and another off, the
  // verdict is on.
  if (on) {
    out << "防火墙已开启\n";
    return true;
  }
  // Neither word found prints the unknown line, and that reads as off just like a clear off.
  out << (off ? "防火墙已关闭\n" : "未知防火墙状态\n");
  return false;
}

}  // namespace

Result<std::string> GbkToUtf8(std::string_view gbk) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return Errorf("iconv: {}", std::strerror(errno));
  // Room for the decoded text: 10 input bytes give a 36-byte buffer, trimmed below to what iconv
  // actually wrote.
  std::string out(gbk.size() * 2 + 16, '\0');
  char* in_p = const_cast<char*>(gbk.data());
  size_t in_left = gbk.size();
  char* out_p = out.data();
  size_t out_left = out.size();
  size_t rc = iconv(cd, &in_p, &in_left, &out_p, &out_left);
  // errno is saved before iconv_close, which may overwrite it.
  int err = errno;
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) {
    // at counts the bytes converted before the failure: a 4-byte input that fails with 1 byte left
    // gives at = 3.
    size_t at = gbk.size() - in_left;
    // EINVAL means the input ended inside a multibyte sequence; every other failure is reported as
    // invalid.
    if (err == EINVAL) return Errorf("incomplete GBK sequence at byte {}", at);
    return Errorf("invalid GBK sequence at byte {}", at);
  }
  out.resize(out.size() - out_left);
  return out;
}

bool NetshStatusFromOutput(std::string_view gbk, std::ostream& out) {
  auto text = GbkToUtf8(gbk);
  if (!text) {
    out << "转换失败: " << text.error().message() << "\n";
    return false;
  }
  out << *text << "\n";
  return Verdict(text->find("启用") != std::string::npos, text->find("关闭") != std::string::npos, out);
}

bool UfwStatusFromOutput(std::string_view text, std::ostream& out) {
  out << text << (text.ends_with('\n') ? "" : "\n");
  bool on = false, off = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line == "Status: active") on = true;
    if (line == "Status: inactive") off = true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return Verdict(on, off, out);
}

Status OpenFirewall_a() { return Switch(platform::NativeFirewall().open); }

Status CloseFirewall_a() { return Switch(platform::NativeFirewall().close); }

bool Firewall_status_a() {
  const auto& fw = platform::NativeFirewall();
  auto r = platform::RunProgram(fw.status, true);
  if (!r || r->exit_status != 0) return false;
  bool on = fw.status_output == platform::FirewallOutput::kNetsh ? NetshStatusFromOutput(r->output, std::cout)
                                                                 : UfwStatusFromOutput(r->output, std::cout);
  std::cout.flush();
  return on;
}

}  // namespace divi::fire
