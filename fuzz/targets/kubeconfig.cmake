# The kubeconfig reader (yaml-cpp, the base64 reader of the crypto helpers).
find_package(yaml-cpp REQUIRED)
find_package(OpenSSL REQUIRED)
ordanix_fuzz_target(fuzz_kubeconfig
  SOURCES targets/kubeconfig.cpp services/k8s/kubeconfig.cpp config/crypt.cpp base/error.cpp
  LIBS yaml-cpp OpenSSL::Crypto)
