# Generates the ProfileMgr bindings from api/profile/profile.proto; the schema
# is registered under its own file name, "profile.proto".
set(PROTO_GEN_DIR ${CMAKE_BINARY_DIR}/gen)
set(PROFILE_PROTO ${CMAKE_SOURCE_DIR}/api/profile/profile.proto)
set(PROFILE_PROTO_SRCS
  ${PROTO_GEN_DIR}/profile.pb.cc
  ${PROTO_GEN_DIR}/profile.grpc.pb.cc)
set(PROFILE_PROTO_HDRS
  ${PROTO_GEN_DIR}/profile.pb.h
  ${PROTO_GEN_DIR}/profile.grpc.pb.h)
file(MAKE_DIRECTORY ${PROTO_GEN_DIR})
add_custom_command(
  OUTPUT ${PROFILE_PROTO_SRCS} ${PROFILE_PROTO_HDRS}
  COMMAND protobuf::protoc
    --proto_path=${CMAKE_SOURCE_DIR}/api/profile
    --cpp_out=${PROTO_GEN_DIR}
    --grpc_out=${PROTO_GEN_DIR}
    --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
    ${PROFILE_PROTO}
  DEPENDS ${PROFILE_PROTO}
  COMMENT "Generating ProfileMgr bindings")
add_custom_target(orveld_proto_gen DEPENDS ${PROFILE_PROTO_SRCS} ${PROFILE_PROTO_HDRS})
