// Writer descriptions: the Linux stand-in for the writers of the snapshot
// service. An administrator describes an application's files in a small INI
// file of the writers folder (<program folder>/writers, one file per writer,
// read in name order; only names ending in ".ini"):
//
//   [Writer]
//   name=Mail Store Writer
//   writerId={8F1A...}        optional; made from the name when absent
//   instanceId={...}          optional; made from the name when absent
//   [Component Mailboxes]     one section per component, in file order
//   logicalPath=Stores        optional
//   caption=All mailboxes     optional
//   type=database             "database" (1) or "filegroup" (2, the default)
//   selectable=1              0 or 1 (default 1)
//   file=/srv/mail|*.box|recursive
//   databaseFile=/srv/mail/db|mail.db
//   logFile=/srv/mail/db|*.log
//   [Exclude]
//   file=/srv/mail|lock
//
// A file entry is "path|name or pattern[|recursive]"; the path may
// hold environment variables ($NAME or ${NAME}). Unknown keys are passed
// over; a file without a [Writer] name describes no writer.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct WriterFileSpec {
  std::string path;       // as written (variables not expanded)
  std::string alternate;  // alternate location; never set by a description
  std::string filespec;
  bool recursive = false;
};

struct WriterComponent {
  std::string name, logicalPath, caption;
  uint32_t type = 2;
  bool selectable = true;
  std::vector<WriterFileSpec> files, databaseFiles, databaseLogFiles;
};

struct WriterDescription {
  std::string name, writerId, instanceId;
  std::vector<WriterComponent> components;
  std::vector<WriterFileSpec> excludes;
};

// The folder of the descriptions: <program folder>/writers.
[[nodiscard]] std::string writersFolder();

// Reads every description of the folder. A missing folder gives no writer;
// a file that cannot be read is passed over.
[[nodiscard]] std::vector<WriterDescription> readWriterDescriptions(const std::string& folder);

// One description from its text.
[[nodiscard]] WriterDescription parseWriterDescription(const std::string& text);

// Environment variables ($NAME, ${NAME}) replaced by their values; an unset
// variable is left as written.
[[nodiscard]] std::string expandEnvironment(const std::string& text);

}  // namespace platform
