# files: the registry functions sit on the registry store of platform/registry.
target_link_libraries(zuvacommon PUBLIC zuvaregistry)
