# Libraries the test helpers use: JSON for the fake online service, OpenSSL for the loopback TLS pieces,
# the runtime layer for the live sources' ffmpeg.
target_link_libraries(zuv-test-support PUBLIC nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto zuv-base)
