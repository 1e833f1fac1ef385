# Included by CTestTestfile.cmake after the discovered tests: tests that hold the same fixed
# resources never run side by side under ctest -j (one would skip or fail for the other).
# Both take every loopback port from 65530 to 65535.
set_tests_properties(AgentPorts.SearchFromTheTopStopsAt65535 AgentLaunchTest.NoFreePortNamesTheRequestedOne
  PROPERTIES RESOURCE_LOCK loopback-ports-65530-65535)
