// The title bar strip drags the window.
window.kvSend({ cmd: "_grip", x: 0, y: 0, w: window.innerWidth, h: 40 });
