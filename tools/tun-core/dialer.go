package main

import (
	"context"
	"syscall"
	"time"

	"v2ray.com/core/common/net"
	"v2ray.com/core/common/session"
	"v2ray.com/core/features/dns"
	"v2ray.com/core/transport/internet"
)

// bindingDialer binds the core's own sockets to a network interface: the one an outbound's
// sockopt.interface names, else, when the tun inbound asks for it, the interface of the
// default route; and resolves a server's name with the core's DNS when the outbound's domain
// strategy asks for it. v2ray's dialer-controller hook is told nothing about the outbound
// that dials, so the system dialer itself is replaced; other dials go to v2ray's own dialer
// unchanged.
type bindingDialer struct {
	base     internet.SystemDialer
	bindings map[int32]binding
	// The interface every other socket is bound to; nil or "" for none.
	fallback func() string
	dns      dns.Client
}

func (d *bindingDialer) Dial(ctx context.Context, src net.Address, dest net.Destination,
	sockopt *internet.SocketConfig) (net.Conn, error) {
	iface, strategy := "", ""
	if sockopt != nil {
		if b, ok := d.bindings[sockopt.Mark]; ok {
			iface, strategy = b.iface, b.strategy
			own := *sockopt
			own.Mark = b.mark
			sockopt = &own
		}
	}
	if strategy != "" && dest.Address.Family().IsDomain() {
		ip, err := d.resolve(dest.Address.Domain(), strategy)
		if err != nil {
			return nil, newError("cannot resolve ", dest.Address.Domain()).Base(err)
		}
		dest.Address = net.IPAddress(ip)
	}
	if iface == "" && d.fallback != nil {
		iface = d.fallback()
	}
	if iface == "" {
		return d.base.Dial(ctx, src, dest, sockopt)
	}
	control := func(network, address string, c syscall.RawConn) error {
		var err error
		if cerr := c.Control(func(fd uintptr) { err = applyOptions(int(fd), network, iface, sockopt) }); cerr != nil {
			return cerr
		}
		if err != nil {
			newError("cannot bind a socket to ", iface).Base(err).WriteToLog(session.ExportIDToError(ctx))
		}
		return err
	}

	if dest.Network == net.Network_UDP {
		local := &net.UDPAddr{IP: []byte{0, 0, 0, 0}}
		if src != nil && src != net.AnyIP {
			local.IP = src.IP()
		}
		lc := net.ListenConfig{Control: control}
		pc, err := lc.ListenPacket(ctx, "udp", local.String())
		if err != nil {
			return nil, err
		}
		raddr, err := net.ResolveUDPAddr("udp", dest.NetAddr())
		if err != nil {
			pc.Close()
			return nil, err
		}
		return &packetConn{PacketConn: pc, dest: raddr}, nil
	}

	dialer := &net.Dialer{Timeout: 16 * time.Second, Control: control}
	if src != nil && src != net.AnyIP {
		dialer.LocalAddr = &net.TCPAddr{IP: src.IP()}
	}
	return dialer.DialContext(ctx, dest.Network.SystemString(), dest.NetAddr())
}

func (d *bindingDialer) resolve(domain, strategy string) (net.IP, error) {
	lookup := d.dns.LookupIP
	if l, ok := d.dns.(dns.IPv4Lookup); ok && strategy == "useipv4" {
		lookup = l.LookupIPv4
	}
	if l, ok := d.dns.(dns.IPv6Lookup); ok && strategy == "useipv6" {
		lookup = l.LookupIPv6
	}
	ips, err := lookup(domain)
	if err != nil {
		return nil, err
	}
	for _, ip := range ips {
		if (strategy == "useipv4" && ip.To4() == nil) || (strategy == "useipv6" && ip.To4() != nil) {
			continue
		}
		return ip, nil
	}
	return nil, newError("no address of the asked family")
}

// applyOptions binds the socket and applies the socket options v2ray's own dialer would.
func applyOptions(fd int, network, iface string, sockopt *internet.SocketConfig) error {
	if err := syscall.BindToDevice(fd, iface); err != nil {
		return err
	}
	if sockopt == nil {
		return nil
	}
	if sockopt.Mark != 0 {
		if err := syscall.SetsockoptInt(fd, syscall.SOL_SOCKET, syscall.SO_MARK, int(sockopt.Mark)); err != nil {
			return err
		}
	}
	if network == "tcp" || network == "tcp4" || network == "tcp6" {
		const tcpFastOpenConnect = 30
		switch sockopt.Tfo {
		case internet.SocketConfig_Enable:
			return syscall.SetsockoptInt(fd, syscall.SOL_TCP, tcpFastOpenConnect, 1)
		case internet.SocketConfig_Disable:
			return syscall.SetsockoptInt(fd, syscall.SOL_TCP, tcpFastOpenConnect, 0)
		}
	}
	return nil
}

// packetConn is a UDP socket that talks to one destination, as v2ray's dialer returns it.
type packetConn struct {
	net.PacketConn
	dest net.Addr
}

func (c *packetConn) RemoteAddr() net.Addr { return c.dest }

func (c *packetConn) Write(p []byte) (int, error) { return c.PacketConn.WriteTo(p, c.dest) }

func (c *packetConn) Read(p []byte) (int, error) {
	n, _, err := c.PacketConn.ReadFrom(p)
	return n, err
}
