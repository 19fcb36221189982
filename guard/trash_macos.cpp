// macOS: the file manager's synchronous move-to-trash call. Every system call goes through
// the MacSysLayer bound at activation.
#include <cerrno>
#include <exception>
#include <string>

#include "guard/trash.h"
#include "guard/trash_syslayer.h"

namespace guard {

int _mac_errno(std::int32_t status) noexcept {
  switch (status) {
    case -35:   // nsvErr: no such volume
    case -43:   // fnfErr: file not found
    case -120:  // dirNFErr: directory not found
      return ENOENT;
    case -37:  // bdNamErr: bad name
    case -50:  // paramErr
      return EINVAL;
    case -44:  // wPrErr: volume is hardware-locked
    case -46:  // vLckdErr: volume is software-locked
      return EROFS;
    case -45:    // fLckdErr: file is locked
    case -54:    // permErr
    case -5000:  // afpAccessDenied
      return EACCES;
    case -47:  // fBsyErr: file is busy
      return EBUSY;
    case -34:  // dskFulErr
      return ENOSPC;
    case -108:  // memFullErr
      return ENOMEM;
    default: return EIO;
  }
}

Error _mac_error(const MacSysLayer& sys, std::int32_t status) {
  const char* comment = sys.GetMacOSStatusCommentString ? sys.GetMacOSStatusCommentString(status) : nullptr;
  Error e;
  e.errnum = _mac_errno(status);
  if (comment && *comment)
    e.message = _utf8_decode_replace(comment);
  else
    e.message = "OSStatus " + std::to_string(status) + " (no description)";
  return e;
}

Status _macos_trash(const MacSysLayer& sys, const std::string& abs_path) noexcept try {
  Bypass bypass;
  _FSRef ref{};
  // The path's bytes go to the system unchanged; a symbolic link is trashed itself.
  std::int32_t status = sys.FSPathMakeRefWithOptions(reinterpret_cast<const std::uint8_t*>(abs_path.c_str()),
                                                     _kFSPathMakeRefDoNotFollowLeafSymlink, &ref, nullptr);
  if (status != 0) return _mac_error(sys, status);
  status = sys.FSMoveObjectToTrashSync(&ref, nullptr, _kFSFileOperationDefaultOptions);
  if (status != 0) return _mac_error(sys, status);
  return std::nullopt;
} catch (...) {
  return _error_from_exception();
}

}  // namespace guard
