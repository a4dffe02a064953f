// -v/--verbose: what the service and its channel wrote about a run, on standard error once the
// service has ended. The service writes its log lines to the file FLASHHOST_LOG names, the
// channel library its own to CORVANE_LOG's and its figures (frames, bytes, queue peaks) to
// CORVANE_STATS's as a connection closes; the service inherits flashplay's environment, so
// naming files of this run there is all it takes.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace flashplay {

class ServiceDiagnostics {
 public:
  // Before the service starts. A variable that names a file already keeps it: its lines
  // from now on are shown, and the file stays.
  ServiceDiagnostics();
  ~ServiceDiagnostics();  // removes the files it made
  ServiceDiagnostics(const ServiceDiagnostics&) = delete;
  ServiceDiagnostics& operator=(const ServiceDiagnostics&) = delete;

  // After the service has ended: every line written since, as "flashplay: <source>: <line>".
  void Report(std::ostream& out) const;

 private:
  struct Source {
    const wchar_t* variable;
    const char* label;  // as the lines are prefixed
    std::wstring path;
    unsigned long long from = 0;  // the file's size before the run
    bool ours = false;            // made for this run, removed at the end
  };
  std::vector<Source> m_sources;
};

}  // namespace flashplay
