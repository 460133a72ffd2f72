// A long-running part of the daemon that owns its threads.
//
// Start() returns once the part runs (or why it could not start); Stop() asks
// its threads to end, wakes them and joins them, and may be called more than
// once or without Start(). The program builds and owns its parts in start-up
// order and stops them in reverse; the destructor of an implementation calls
// Stop() so that a part never outlives its owner's scope.
//
//   class Watch : public Component {
//    public:
//     Status Start() override;   // opens the inotify descriptor, starts the thread
//     void Stop() override;      // signals the eventfd, joins
//   };
#pragma once

#include "base/error.h"

namespace ordanix {

class Component {
 public:
  virtual ~Component() = default;
  virtual Status Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace ordanix
