import { describe, expect, it } from "vitest";
import { checkPosition } from "./checkPosition";

const NGINX = ".quarvo/nginx/site.conf";
const APACHE = ".quarvo/apache/site.conf";
const PHP = ".quarvo/php/overrides.ini";
const SITE = "server {\n    listen 80;\n    bogus_directive on;\n}\n";

describe("where Fix it goes", () => {
  it.each([
    {
      name: "Nginx: the line, and the column of the directive it quotes",
      output: `[emerg] unknown directive "bogus_directive" in ${NGINX}:3`,
      file: NGINX,
      text: SITE,
      at: { line: 3, column: 5 },
    },
    {
      name: "Nginx: an error is chosen over a warning before it",
      output: `[warn] duplicate MIME type "text/html" in ${NGINX}:2\n[emerg] unknown directive "bogus_directive" in ${NGINX}:3`,
      file: NGINX,
      text: SITE,
      at: { line: 3, column: 5 },
    },
    {
      name: "Nginx: a warning alone still leads to its line",
      output: `[warn] duplicate MIME type "text/html" in ${NGINX}:2`,
      file: NGINX,
      text: SITE,
      at: { line: 2, column: 5 },
    },
    {
      name: "Nginx: a quoted text not on the line leaves the cursor at its first character",
      output: `[emerg] unexpected end of file, expecting ";" or "}" in ${NGINX}:2`,
      file: NGINX,
      text: "server {\n  listen 80\n",
      at: { line: 2, column: 3 },
    },
    {
      name: "Nginx: line 12 is not line 1 or 2",
      output: `[emerg] unknown directive "x" in ${NGINX}:12`,
      file: NGINX,
      text: Array.from({ length: 14 }, (_, i) => (i === 11 ? "  y x;" : "  a;")).join("\n"),
      at: { line: 12, column: 5 },
    },
    {
      name: "Apache: the line it names, and the command it quotes on the next line",
      output: `AH00526: Syntax error on line 2 of ${APACHE}:\nInvalid command 'Bogus', perhaps misspelled or defined by a module not included in the server configuration`,
      file: APACHE,
      text: "<VirtualHost *:80>\n  Bogus on\n</VirtualHost>\n",
      at: { line: 2, column: 3 },
    },
    {
      name: "Apache: an error in another file leads nowhere",
      output: "AH00526: Syntax error on line 40 of /tmp/config-test-1/httpd.conf:\nInvalid command 'Bogus'",
      file: APACHE,
      text: "Bogus on\n",
      at: null,
    },
    {
      name: "PHP: 'in F on line N', the column of what it quotes",
      output: `PHP: syntax error, unexpected '=' in ${PHP} on line 2`,
      file: PHP,
      text: 'memory_limit = "512M\nfoo = 1\n',
      at: { line: 2, column: 5 },
    },
    {
      name: "a column the message names is kept",
      output: `error in ${NGINX}:2:7`,
      file: NGINX,
      text: SITE,
      at: { line: 2, column: 7 },
    },
    {
      name: "a line past the end goes to the last line",
      output: `[emerg] unexpected end of file in ${NGINX}:9`,
      file: NGINX,
      text: "server {\n  listen 80;",
      at: { line: 2, column: 3 },
    },
    {
      name: "a file's name with backslashes is read the same",
      output: `[emerg] unknown directive "bogus_directive" in .quarvo\\nginx\\site.conf:3`,
      file: NGINX,
      text: SITE,
      at: { line: 3, column: 5 },
    },
    {
      name: "a name that only starts like the file's is not it",
      output: `[emerg] unknown directive "x" in ${NGINX}.bak:3`,
      file: NGINX,
      text: SITE,
      at: null,
    },
    { name: "no line named", output: "nginx -t failed", file: NGINX, text: SITE, at: null },
  ])("$name", ({ output, file, text, at }) => expect(checkPosition(output, file, text)).toEqual(at));
});
