# The check of a Kubernetes answer (nlohmann's event reader, no tree).
ordanix_fuzz_target(fuzz_k8s_answer
  SOURCES targets/k8s_answer.cpp services/k8s/answer.cpp)
