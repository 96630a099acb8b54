<?php
// Makes a phar archive with the PHP that runs this script, for the tests that need a real one:
// the blueprint test bed's wp-cli.phar and composer.phar, and the servers tests' pages that read
// an archive through phar://. PHP writes archives only with phar.readonly off:
//
//   php -d phar.readonly=0 make_phar.php OUT ENTRY [INNER=SOURCE]...
//
// OUT     the archive to make; it is written beside itself and then put in place whole
// ENTRY   the file in the archive that running the archive runs (its stub maps the archive and
//         requires it, as WP-CLI's and Composer's do); "" makes an archive of data alone
// INNER=SOURCE  a file, or a folder with everything in it, put into the archive at INNER; the
//         entry's "#!" line is left out (PHP skips one only in the script it was started with)

if (ini_get('phar.readonly')) {
    fwrite(STDERR, "make_phar: run with -d phar.readonly=0\n");
    exit(2);
}
if ($argc < 3) {
    fwrite(STDERR, "usage: php -d phar.readonly=0 make_phar.php OUT ENTRY [INNER=SOURCE]...\n");
    exit(2);
}
$out = $argv[1];
$entry = $argv[2];
$alias = basename($out);
// Phar writes only names that end in an archive's extension.
$temp = dirname($out) . '/.' . $alias . '.' . getmypid() . '.phar';
@unlink($temp);

// The entry's text without its "#!" line.
function entry_text($source) {
    $text = file_get_contents($source);
    if ($text === false) {
        fwrite(STDERR, "make_phar: can't read $source\n");
        exit(1);
    }
    if (str_starts_with($text, '#!')) {
        $end = strpos($text, "\n");
        $text = $end === false ? '' : substr($text, $end + 1);
    }
    return $text;
}

// Every file to put in, by its name in the archive (one call that adds them all is far quicker
// than one call a file).
$files = [];
$entry_source = null;
foreach (array_slice($argv, 3) as $mapping) {
    [$inner, $source] = explode('=', $mapping, 2) + [1 => ''];
    $inner = trim($inner, '/');
    if (is_dir($source)) {
        $found = new RecursiveIteratorIterator(new RecursiveDirectoryIterator($source, FilesystemIterator::SKIP_DOTS));
        foreach ($found as $file) {
            if ($file->isFile()) $files[$inner . substr($file->getPathname(), strlen(rtrim($source, '/')))] = $file->getPathname();
        }
    } elseif (is_file($source)) {
        $files[$inner] = $source;
    } else {
        fwrite(STDERR, "make_phar: no file or folder $source\n");
        exit(1);
    }
}
if ($entry !== '') {
    if (!isset($files[$entry])) {
        fwrite(STDERR, "make_phar: the entry $entry isn't among the files\n");
        exit(1);
    }
    $entry_source = $files[$entry];
    unset($files[$entry]);
}
ksort($files);

try {
    $phar = new Phar($temp, 0, $alias);
    $phar->startBuffering();
    $phar->buildFromIterator(new ArrayIterator($files));
    if ($entry === '') {
        $phar->setStub("<?php __HALT_COMPILER();");
    } else {
        $phar->addFromString($entry, entry_text($entry_source));
        $phar->setStub("#!/usr/bin/env php\n<?php\nPhar::mapPhar('$alias');\nrequire 'phar://$alias/$entry';\n__HALT_COMPILER();\n");
    }
    $phar->stopBuffering();
    unset($phar);
} catch (Exception $e) {
    @unlink($temp);
    fwrite(STDERR, 'make_phar: ' . $e->getMessage() . "\n");
    exit(1);
}
if (!rename($temp, $out)) {
    @unlink($temp);
    fwrite(STDERR, "make_phar: can't move the archive to $out\n");
    exit(1);
}
chmod($out, 0644);
