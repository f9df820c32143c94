package main

import (
	"bufio"
	"os"
	"strconv"
	"strings"
)

// defaultRouteInterface is the interface of the IPv4 default route with the lowest metric,
// leaving out `except` (the tun device, whose routes cover everything but are not the way
// out); "" when there is none.
func defaultRouteInterface(except string) string {
	f, err := os.Open("/proc/net/route")
	if err != nil {
		return ""
	}
	defer f.Close()
	best, bestMetric := "", int64(-1)
	s := bufio.NewScanner(f)
	s.Scan() // header
	for s.Scan() {
		// Iface Destination Gateway Flags RefCnt Use Metric Mask ...
		fields := strings.Fields(s.Text())
		if len(fields) < 8 || fields[0] == except || fields[1] != "00000000" || fields[7] != "00000000" {
			continue
		}
		const routeUp = 0x1
		flags, err := strconv.ParseInt(fields[3], 16, 64)
		if err != nil || flags&routeUp == 0 {
			continue
		}
		metric, err := strconv.ParseInt(fields[6], 10, 64)
		if err != nil {
			continue
		}
		if bestMetric < 0 || metric < bestMetric {
			best, bestMetric = fields[0], metric
		}
	}
	return best
}
