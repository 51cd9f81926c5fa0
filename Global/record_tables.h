// The tables of a recording, shared by the recorder that writes them and drtool that reads them:
// the names, the columns, and the exact texts the tables are created with. Kept in UTF-8, as
// they stand in the file.
#pragma once

namespace record_tables {

// The training table: one row per training.
inline constexpr char kTraining[] = "记录_训练数据";
inline constexpr char kTrainNo[] = "训练号";
inline constexpr char kCourseNo[] = "课程号";
inline constexpr char kStartDate[] = "开始日期";
inline constexpr char kEndDate[] = "结束日期";
inline constexpr char kStartTime[] = "开始时间";
inline constexpr char kEndTime[] = "结束时间";
// The lists of system identifiers, in the order of the system kinds (XD, DD, HD, view,
// instructor).
inline constexpr const char* kSysIDs[5] = {"XDSysID", "DDSysID", "HDSysID", "ViewSysID",
                                           "TeachSysID"};

// The five message tables, indexed by record kind - 1, and their columns in the order of the
// table: milliseconds since local midnight, command number, YYYYMMDD date, stored bytes.
inline constexpr const char* kMessages[5] = {"记录_TCP输入", "记录_UDP输入", "记录_TCP输出",
                                             "记录_UDP输出", "记录_UDP视景"};
inline constexpr char kTime[] = "存储时间";
inline constexpr char kCommand[] = "命令号";
inline constexpr char kDate[] = "记录日期";
inline constexpr char kPayload[] = "结构体数据";

// The training's end time moves at each buffer switch, which comes at least this often while
// a training records (and more often under heavy traffic).
inline constexpr int kSwitchPeriodMs = 60000;

// The texts the six tables are created with, as sqlite_master keeps them: the training table,
// then the message tables in the order of the kinds.
inline constexpr const char* kCreateSQL[6] = {
    "CREATE TABLE 记录_训练数据 ( [训练号]  integer,[课程号] integer,[开始日期] integer,"
    "[结束日期] integer,[开始时间] integer, [结束时间] integer,[XDSysID] varchar(1024),"
    "[DDSysID] varchar(1024),[HDSysID] varchar(1024),[ViewSysID] varchar(500),"
    "[TeachSysID] varchar(500))",
    "CREATE TABLE 记录_TCP输入 ( [存储时间] integer,[命令号] integer,[记录日期] integer,"
    "[结构体数据] varchar(1024))",
    "CREATE TABLE 记录_UDP输入 ( [存储时间] integer,[命令号] integer,[记录日期] integer,"
    "[结构体数据] varchar(1024))",
    "CREATE TABLE 记录_TCP输出 ( [存储时间] integer,[命令号] integer,[记录日期] integer,"
    "[结构体数据] varchar(1024))",
    "CREATE TABLE 记录_UDP输出 ( [存储时间] integer,[命令号] integer,[记录日期] integer,"
    "[结构体数据] varchar(1024))",
    "CREATE TABLE 记录_UDP视景 ( [存储时间] integer,[命令号] integer,[记录日期] integer,"
    "[结构体数据] varchar(1024))",
};

}  // namespace record_tables
