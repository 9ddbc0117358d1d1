// How every fax device opens the picture file a job names (PicFileName).
//
// The picture lies in the data directory, where any client of the database
// may have put anything under the job's name. It is read only if that name is
// a regular file: a symbolic link is never followed (it could lead to any file
// the server may read, which would then go out by fax), and a FIFO, a device,
// a socket or a directory is refused without blocking and without a byte of
// it being read. Only the last component of the path is checked: the
// directories above it are the administrator's.
#pragma once

#include <string>

namespace vesko {

// Opens `chemin` for reading as a regular file (open with O_NOFOLLOW and
// O_NONBLOCK, then fstat on the descriptor). On success returns 0 and puts in
// `fd` a blocking, close-on-exec descriptor the caller closes. Otherwise `fd`
// is -1 and the FaxError is returned:
//   32015  nothing by that name (or a directory on the way is missing)
//   32020  the name is a symbolic link, or too long to be a file name
//   32022  anything else that is not a readable regular file: FIFO, device,
//          socket, directory, no permission, an I/O error
int OuvrirImage(const std::string& chemin, int& fd);

// OuvrirImage then close: what a device that does not read the picture
// (the simulated one) checks. 0 or the same FaxError.
int VerifierImage(const std::string& chemin);

}  // namespace vesko
