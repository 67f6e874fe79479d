#include "zuv/test/http_server.hpp"
