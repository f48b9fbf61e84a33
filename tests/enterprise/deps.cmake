set(VELTA_TEST_DEPS nlohmann_json::nlohmann_json velta_network velta_http)
