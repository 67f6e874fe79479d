#include "zuv/net/url.hpp"
