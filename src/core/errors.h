// The exception types of the program. Everything the program raises derives from Exception,
// whose what() is the text shown to the user in the error box.
#pragma once

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opening a device on a system without USB support or without the driver library.
class EUSBDriverError : public Exception {
 public:
  using Exception::Exception;
};

// A text that should have been a number.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A value or an index outside its range, or an integer overflow.
class ERangeError : public Exception {
 public:
  ERangeError() : Exception("Range check error") {}
  using Exception::Exception;
};

// A file could not be opened, read, written or closed. The message names the file and the reason.
class EInOutError : public Exception {
 public:
  using Exception::Exception;
};

// A folder could not be written because it belongs to another user; the message names the owner
// and what to do about it.
class EFolderOfAnotherUser : public EInOutError {
 public:
  using EInOutError::EInOutError;
};
