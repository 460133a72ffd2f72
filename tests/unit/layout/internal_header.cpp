// Must not compile: an internal header of another module is out of reach.
#include "config/internal/store.h"
