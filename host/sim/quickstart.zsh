# zel-shell quick start: the main job on the simulated platform firmware.
# Run with: zel-shell --platform default --nvram NVRAM --virtual-time --script host/sim/quickstart.zsh
echo ==== The commands the driver adds
ZelShell
echo ==== Feature Support Discovery: the request, then the system reset
ZelConfig -t 1
echo ==== The firmware's answer: supported tasks and features
ZelConfig -s
echo ==== KRM provisioning: the request, then the system reset
ZelConfig -t 19 -p 1
echo ==== The firmware's answer: KRM provisioned
ZelConfig -s
