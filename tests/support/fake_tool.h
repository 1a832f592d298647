// A stand-in for an outside tool (the imaging tool, the database check tool,
// sqlcmd): a small script that records every call's arguments, one per line
// with "--" after each call, records the SQLCMDPASSWORD it was given, and
// answers each known argument line with canned output and an exit code.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace vorn::test {

class FakeTool {
 public:
  // The script is folder/name; it answers unknown calls with nothing and 0.
  FakeTool(std::string folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) { write(); }

  // The answer to the call whose arguments, joined by blanks, are args.
  void answer(const std::string& args, const std::string& output, int exitCode = 0) {
    std::erase_if(answers_, [&](const Answer& a) { return a.args == args; });
    answers_.push_back({args, output, exitCode});
    write();
  }
  // The answer to every call not answered otherwise.
  void otherwise(const std::string& output, int exitCode = 0) {
    fallback_ = {"", output, exitCode};
    write();
  }

  std::string path() const { return folder_ + "/" + name_; }
  std::string log() const { return folder_ + "/" + name_ + ".calls"; }

  // Every call so far, its arguments in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> current;
    std::string text = exists(log()) ? readFile(log()) : "";
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(pos, end - pos);
      pos = end + 1;
      if (line == "--") {
        out.push_back(current);
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return out;
  }
  // The passwords the tool found in its environment, one line per call that
  // had one.
  std::string passwords() const {
    const std::string file = folder_ + "/" + name_ + ".env";
    return exists(file) ? readFile(file) : "";
  }

 private:
  struct Answer {
    std::string args, output;
    int exitCode = 0;
  };

  static bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  }

  void write() {
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log() +
                         "'; done\necho -- >> '" + log() + "'\n" +
                         "[ -n \"$SQLCMDPASSWORD\" ] && printf '%s\\n' \"$SQLCMDPASSWORD\" >> '" + folder_ + "/" +
                         name_ + ".env'\ncase \"$*\" in\n";
    for (size_t i = 0; i < answers_.size(); ++i) {
      const std::string out = folder_ + "/" + name_ + ".out" + std::to_string(i);
      writeFile(out, answers_[i].output);
      script += "  " + quoted(answers_[i].args) + ") cat '" + out + "'; exit " +
                std::to_string(answers_[i].exitCode) + ";;\n";
    }
    const std::string other = folder_ + "/" + name_ + ".other";
    writeFile(other, fallback_.output);
    script += "esac\ncat '" + other + "'\nexit " + std::to_string(fallback_.exitCode) + "\n";
    const std::string temp = path() + ".new";
    writeFile(temp, script);
    ::chmod(temp.c_str(), 0755);
    std::rename(temp.c_str(), path().c_str());
  }

  // A case pattern that matches the text literally.
  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  std::string folder_, name_;
  std::vector<Answer> answers_;
  Answer fallback_;
};

// Puts a folder first on PATH for the life of the object.
class PathPrefix {
 public:
  explicit PathPrefix(const std::string& folder) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", (folder + ":" + old_).c_str(), 1);
  }
  ~PathPrefix() { setenv("PATH", old_.c_str(), 1); }
  PathPrefix(const PathPrefix&) = delete;
  PathPrefix& operator=(const PathPrefix&) = delete;

 private:
  std::string old_;
};

}  // namespace vorn::test
