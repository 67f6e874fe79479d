#include "zuv/net/http.hpp"
