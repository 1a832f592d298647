// A ReplyStream that keeps what a handler sent, for tests that call the
// console's handlers directly.
#pragma once
#include <string>
#include <vector>

#include "scheduler/console/common/console_call.h"

namespace vorn::test {

struct RecordedReply : console::ReplyStream {
  bool startChunked(std::string_view type) override {
    started = true;
    contentType = type;
    return true;
  }
  bool sendChunk(std::string_view data) override {
    if (!data.empty()) chunks.emplace_back(data);
    return true;
  }
  bool endChunked() override {
    ended = true;
    return true;
  }
  bool sendFile(const std::string& path, std::string_view) override {
    files.push_back(path);
    return true;
  }
  std::string text() const {
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }

  bool started = false;
  bool ended = false;
  std::string contentType;
  std::vector<std::string> chunks;
  std::vector<std::string> files;
};

}  // namespace vorn::test
