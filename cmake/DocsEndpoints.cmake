# The documentation client's two built-in endpoints: only their host names are settings of the
# build; scheme, port and path are fixed. Included by every build of the hub's logic, which adds
# HUB_DOCS_DEFINITIONS to its compile definitions.
set(HUB_DOCS_HOST "docs.zelmora.com" CACHE STRING
  "Host of the online documentation server: the built-in endpoint is https://<host>/mcp/")
set(HUB_DOCS_SANDBOX_HOST "sandbox.zelmora.com" CACHE STRING
  "Host of the documentation sandbox server (a non-empty CRMSandbox setting): http://<host>:8000/mcp/")
set(HUB_DOCS_DEFINITIONS
  HUB_DOCS_ENDPOINT="https://${HUB_DOCS_HOST}/mcp/"
  HUB_DOCS_SANDBOX_ENDPOINT="http://${HUB_DOCS_SANDBOX_HOST}:8000/mcp/")
