#pragma once
// Firmware packages and update images made by the packers themselves, for the
// tests whose point is a file as parcelkit and fwstitch write it (recorded
// paths, release time, alignment); make_package and make_update in
// support/fixtures.h lay one out in memory instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/testutil.h"

namespace testfix {

// A file of a package folder and its line in package-file.
struct PackageFile {
    std::string name;  // item name
    std::string path;  // relative to the package folder
    Bytes data;
};

// Writes the files into dir and a package-file that lists them in order,
// after its own line, name and path apart by sep; returns dir. package-file
// is packed as an item too, so sep is part of the package's bytes.
inline std::string write_package_dir(const std::string& dir, const std::vector<PackageFile>& files,
                                     const std::string& sep = " ")
{
    std::string list = "package-file" + sep + "package-file\n";
    for (const PackageFile& f : files) {
        std::filesystem::create_directories(std::filesystem::path(dir + "/" + f.path).parent_path());
        testutil::write_file(dir + "/" + f.path, f.data);
        list += f.name + sep + f.path + "\n";
    }
    testutil::write_file(dir + "/package-file", list);
    return dir;
}

// parcelkit -pack dir out, expected to succeed; env is added to the run's
// environment (SOURCE_DATE_EPOCH, for example).
inline std::string pack_package(const std::string& dir, const std::string& out,
                                const std::vector<std::string>& env = {})
{
    testutil::RunResult r = testutil::run({testutil::bin("parcelkit"), "-pack", dir, out}, "", env);
    EXPECT_EQ(r.status, 0) << r.out;
    return out;
}

// fwstitch -<chip> loader package out, expected to succeed.
inline std::string stitch_update(const std::string& chip, const std::string& loader, const std::string& package,
                                 const std::string& out, const std::vector<std::string>& env = {})
{
    testutil::RunResult r = testutil::run({testutil::bin("fwstitch"), "-" + chip, loader, package, out}, "", env);
    EXPECT_EQ(r.status, 0) << r.out;
    return out;
}

}  // namespace testfix
