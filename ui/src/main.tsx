import "@fontsource-variable/martian-mono/wdth.css";
import "./styles.css";
import { installApi } from "./api/client";
import { startPage } from "./shell/start";

installApi();
void startPage(document.getElementById("root")!);
