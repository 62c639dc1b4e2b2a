# The layers of the tree, from the lowest to the highest: code of a folder
# uses only code of the layers before it. Folders on one line are peers that
# do not use each other (the transport providers). The check (ZylLayerCheck)
# runs at the end of the configuration.
set(ZYL_LAYERS
  "platform"
  "idl"
  "common/base"
  "common"
  "common/ipc"
  "diagnosis"
  "diagnosis/pellwin"
  "commlib"
  "discovery/xml discovery/common"
  "monitor"
  "discovery"
  "transport"
  "transport/common"
  "transport/tcp transport/shm transport/rpc transport/http"
  "central"
  "central/access/rpc_client central/access/rpc_server"
  "central/access/tibbert"
  "central/access/duverin central/access/carrowin central/access/brandock"
  "proxystub/core"
  "proxystub/proxy proxystub/stub"
  "proxystub"
  "agent"
  "redundancy"
  "distribution"
  "viewers"
  "tools")

include(ZylLayerCheck)
