// kavelo-core on machines without an Xray executable: v2ray-core 4 with every feature of
// Debian's v2ray, plus a "tun" inbound on gVisor's network stack and the socket options of an
// outbound that v2ray 4 ignores (sockopt.interface, sockopt.domainStrategy).
//
//	kavelo-core [run] -config FILE|stdin: [-format json] [-test]
//
// The tun inbound reads and writes the tun device whose descriptor "xray.tun.fd" or
// "XRAY_TUN_FD" names in the environment.
package main

import (
	"flag"
	"fmt"
	"os"
	"os/signal"
	"runtime"
	"strconv"
	"strings"
	"syscall"

	"v2ray.com/core"
	"v2ray.com/core/features/dns"
	"v2ray.com/core/infra/conf/serial"
	"v2ray.com/core/main/confloader"
	_ "v2ray.com/core/main/distro/all"
	"v2ray.com/core/transport/internet"
)

// Status for a configuration that cannot run, as v2ray's own command uses it.
const configError = 23

func fail(status int, format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "kavelo-core: "+format+"\n", args...)
	os.Exit(status)
}

func tunDescriptor() (int, error) {
	for _, name := range []string{"xray.tun.fd", "XRAY_TUN_FD"} {
		if v, ok := os.LookupEnv(name); ok && v != "" {
			fd, err := strconv.Atoi(v)
			if err != nil || fd < 0 {
				return -1, fmt.Errorf("%s=%q is not a descriptor", name, v)
			}
			return fd, nil
		}
	}
	return -1, fmt.Errorf("the tun inbound needs its device's descriptor in xray.tun.fd or XRAY_TUN_FD")
}

func main() {
	args := os.Args[1:]
	if len(args) > 0 && args[0] == "run" {
		args = args[1:]
	}
	flags := flag.NewFlagSet("kavelo-core", flag.ExitOnError)
	var config string
	flags.StringVar(&config, "config", "stdin:", "configuration file, or stdin:")
	flags.StringVar(&config, "c", "stdin:", "short for -config")
	format := flags.String("format", "json", "configuration format: json only")
	test := flags.Bool("test", false, "check the configuration and exit")
	version := flags.Bool("version", false, "show the version and exit")
	flags.Parse(args)
	if *version {
		for _, s := range core.VersionStatement() {
			fmt.Println(s)
		}
		return
	}
	if !strings.EqualFold(*format, "json") {
		fail(2, "only JSON configurations are read")
	}

	r, err := confloader.LoadConfig(config)
	if err != nil {
		fail(configError, "cannot read the configuration %s: %v", config, err)
	}
	p, err := prepare(r)
	if err != nil {
		fail(configError, "%v", err)
	}
	for _, note := range p.notes {
		fmt.Fprintf(os.Stderr, "kavelo-core: %s\n", note)
	}
	loaded, err := serial.LoadJSONConfig(strings.NewReader(string(p.json)))
	if err != nil {
		fail(configError, "%v", err)
	}
	instance, err := core.New(loaded)
	if err != nil {
		fail(configError, "%v", err)
	}
	fd := -1
	tunName := ""
	if len(p.tun) > 0 {
		if fd, err = tunDescriptor(); err != nil {
			fail(configError, "%v", err)
		}
		if !*test {
			if tunName, err = tunDevice(fd); err != nil {
				fail(configError, "%v", err)
			}
		}
	}
	if *test {
		fmt.Println("Configuration OK.")
		return
	}

	dialer := &bindingDialer{
		base:     &internet.DefaultSystemDialer{},
		bindings: p.bindings,
		dns:      instance.GetFeature(dns.ClientType()).(dns.Client),
	}
	if len(p.tun) > 0 {
		switch iface := p.tun[0].outboundsInterface; iface {
		case "":
		case "auto":
			// Looked up at each dial: the way out may change while the core runs.
			dialer.fallback = func() string { return defaultRouteInterface(tunName) }
		default:
			dialer.fallback = func() string { return iface }
		}
	}
	internet.UseAlternativeSystemDialer(dialer)

	if err := instance.Start(); err != nil {
		fail(1, "cannot start: %v", err)
	}
	var tun *tunInbound
	if len(p.tun) > 0 {
		if tun, err = startTun(instance, p.tun[0], fd); err != nil {
			instance.Close()
			fail(1, "%v", err)
		}
	}
	runtime.GC()

	signals := make(chan os.Signal, 1)
	signal.Notify(signals, os.Interrupt, syscall.SIGTERM)
	<-signals
	if tun != nil {
		tun.Close()
	}
	instance.Close()
}
