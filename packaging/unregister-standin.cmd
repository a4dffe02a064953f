@echo off
rem Removes the stand-in Flash control's registration, if it is this copy's: a control
rem registered from elsewhere stays registered.
regsvr32 /s /u "%~dp0flashhost-standin.dll"
if errorlevel 1 (echo unregistration failed & exit /b 1)
echo unregistered "%~dp0flashhost-standin.dll"
