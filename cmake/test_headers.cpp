// The source that the tests' precompiled headers are built with (see Modules.cmake).
