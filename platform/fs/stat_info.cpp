/*
 * Copies a stat record into a FileInfo; exists is set without a test, so the record must come from
 * a call that succeeded.
 */
#include "platform/fs/stat_info.h"

namespace platform {

FileInfo infoFromStat(const struct stat& st) {
  FileInfo fi;
  fi.exists = true;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isLink = S_ISLNK(st.st_mode);
  fi.isRegular = S_ISREG(st.st_mode);
  fi.isSpecial = S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
  // Looks at the owner's write bit alone: 0444 is read-only, 0644 is not, whoever the process runs
  // as.
  fi.readOnly = (st.st_mode & S_IWUSR) == 0;
  fi.size = static_cast<uint64_t>(st.st_size);
  fi.mtimeSec = st.st_mtim.tv_sec;
  fi.mtimeNsec = st.st_mtim.tv_nsec;
  fi.ctimeSec = st.st_ctim.tv_sec;
  fi.ctimeNsec = st.st_ctim.tv_nsec;
  fi.atimeSec = st.st_atim.tv_sec;
  fi.mode = st.st_mode;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.inode = st.st_ino;
  fi.device = st.st_dev;
  return fi;
}

}  // namespace platform
