// A client that connects, subscribes and then waits to be killed without closing anything.
import { connect, subscribeAll } from "./ua_helpers.mjs";

const { session } = await connect(process.argv[2], { requestedSessionTimeout: 2000 });
let ready = false;
await subscribeAll(session, ["ns=1;s=FT100.dev2.ch1.value"], () => {
    if (!ready) {
        ready = true;
        console.log("READY");
    }
});
setInterval(() => {}, 1000);
